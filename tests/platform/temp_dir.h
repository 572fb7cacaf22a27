// A unique temporary folder for one test, removed with everything below it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace PlatformTest {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // A TMPDIR that is unset, empty or relative falls back to /tmp, so the path starts with a
        // slash.
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/platform-test-XXXXXX";
        // mkdtemp writes the unique name over the six X's in place, so it needs this writable
        // buffer, and path_ is taken only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec, as an exception leaving a destructor
        // would end the test program.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `text` to path()/relative, creating the folders on the way.
    std::string Write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the caller gets the path.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

private:
    std::string path_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace PlatformTest
