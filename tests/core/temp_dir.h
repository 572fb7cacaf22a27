// A unique temporary folder per test, removed with everything below it
// (links are removed, never followed) when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Valdrex {
namespace Testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vx_fs_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl
        // holds the real name afterwards.
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // Errors go to this code instead of being thrown, since an exception leaving a destructor
        // ends the program.
        std::error_code ec;
        // Restore write access so read-only leftovers can go.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // chmod follows links and would change a target outside the folder, so links are
            // skipped. A directory gets its access back before the iterator advances into it.
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    // Two objects with the same path would both remove the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    static void Write(const std::string& path, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content can be read back
        // at once.
        std::ofstream(path, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as empty text.
    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Gives a link's own mode, not its target's. A result of 0 can also mean that the path is
    // missing.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // A link whose target is gone still counts as existing.
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

private:
    std::string path_;
};

}  // namespace Testing
}  // namespace Valdrex
