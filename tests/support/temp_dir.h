// A unique temporary folder for one test, removed with everything below it
// when the test ends, and small file helpers for setting up and inspecting
// what lies in it.
//
//     Testing::TempDir dir;                           // $TMPDIR/hcy-test-XXXXXX
//     const std::string conf = dir.Write("etc/a.conf", "x=1\n", 0600);
//     dir.MakeDirectory("cache");
//     RunTheCodeUnderTest(dir.At("cache"));
//     EXPECT_EQ(Testing::TempDir::Read(conf), "x=1\n");
//
// Names given to At, Write and MakeDirectory are relative to the folder; an
// absolute path is accepted only when it lies inside the folder, so a slip in
// a test never writes elsewhere. Read, Mode and Exists take any path, since
// tests inspect what the code under test made; Mode and Exists look at a
// link itself, never at what it points to.
// Failures to set up throw std::runtime_error, which fails the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "hcy-test") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a temporary folder from " + pattern);
        path_ = std::filesystem::path(pattern).lexically_normal().string();
    }

    // Restores the owner's access to every folder first, so that what a test
    // left read-only goes too; links are removed, never followed.
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code entryError;
            if (it->symlink_status(entryError).type() == fs::file_type::directory) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entryError);
            }
        }
        fs::remove_all(path_, ec);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // The full path of `relative` inside the folder; nothing is made.
    std::string At(const std::string& relative) const { return Inside(relative); }

    // Writes `content` to `relative` with exactly `mode` (the umask aside),
    // making the folders on the way; replaces a file, never writes through a
    // link. Returns the full path.
    std::string Write(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
        const std::string file = Inside(relative);
        MakeFolders(std::filesystem::path(file).parent_path().string());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) Fail("cannot create " + file);
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                Fail("cannot write " + file);
            }
            done += static_cast<size_t>(n);
        }
        if (::fchmod(fd, mode) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            Fail("cannot set the mode of " + file);
        }
        if (::close(fd) != 0) Fail("cannot write " + file);
        return file;
    }

    // Makes the folder `relative` and those on the way. Returns the full path.
    std::string MakeDirectory(const std::string& relative) const {
        const std::string folder = Inside(relative);
        MakeFolders(folder);
        return folder;
    }

    // The whole content of the file at `path`; empty when it cannot be read.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The permission bits of `path` itself (a link is not followed); 0 when
    // there is nothing there.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // Whether anything, a dangling link included, is at `path`.
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

private:
    [[noreturn]] static void Fail(const std::string& what) {
        throw std::runtime_error(what + ": " + std::generic_category().message(errno));
    }

    std::string Inside(const std::string& name) const {
        const std::filesystem::path full = (std::filesystem::path(path_) / name).lexically_normal();
        const std::string text = full.string();
        if (text.compare(0, path_.size() + 1, path_ + "/") != 0 || text.size() <= path_.size() + 1) {
            throw std::runtime_error("\"" + name + "\" is not inside the temporary folder " + path_);
        }
        return name[0] == '/' ? name : path_ + "/" + name;
    }

    static void MakeFolders(const std::string& folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw std::runtime_error("cannot make the folder " + folder + ": " + ec.message());
    }

    std::string path_;
};

}  // namespace Testing
