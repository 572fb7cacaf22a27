// A unique temporary folder for one test, removed with everything below it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace BootstrapperTest {

// Makes a fresh folder on construction and deletes its whole tree on destruction. Copying is
// disabled, because the first copy to go would delete the folder under the other.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/bootstrapper-test-XXXXXX";
        // The six X characters are replaced in place, which is why the pattern is a writable
        // string.
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // With the error code argument a failed removal is not thrown out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string At(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes `bytes` to path()/relative with `mode`, making the folders on the way.
    std::string Write(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
        // The name must not start with a slash, since joining an absolute path discards the
        // folder.
        const std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the mode changes.
        std::ofstream(file, std::ios::binary) << bytes;
        ::chmod(file.c_str(), mode);
        return file.string();
    }

    std::string MakeDirectory(const std::string& relative) const {
        const std::filesystem::path dir = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(dir);
        return dir.string();
    }

private:
    std::string path_;
};

}  // namespace BootstrapperTest
