#include "core/file/program_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Valdrex;

// Stand-ins for the file API and the application environment.
const char* g_bundle = nullptr;
bool FakeBundlePath(char* buffer, std::size_t capacity) {
    if (g_bundle == nullptr || std::strlen(g_bundle) >= capacity) return false;
    std::strcpy(buffer, g_bundle);
    return true;
}
std::string g_cwd;
bool FakeFullPath(const char* path, char* buffer, std::size_t capacity, bool) {
    std::string full = std::string("/Work/Build\\") + g_cwd + path;
    if (full.size() >= capacity) return false;
    std::strcpy(buffer, full.c_str());
    return true;
}

class ProgramPaths : public ::testing::Test {
protected:
    void SetUp() override {
        App::SetBundlePathProvider(FakeBundlePath);
        File::SetFullPathProvider(FakeFullPath);
        File::ClearPathPrefixes();
    }
    void TearDown() override {
        App::SetBundlePathProvider(nullptr);
        File::SetFullPathProvider(nullptr);
        File::ClearPathPrefixes();
        g_bundle = nullptr;
        g_cwd.clear();
    }
};

TEST_F(ProgramPaths, ProgramDirectoryIsTheBundlesFolder) {
    char out[64];
    g_bundle = "/Applications/Setup.app";
    ASSERT_TRUE(App::GetProgramDirectory(out, sizeof out));
    EXPECT_STREQ(out, "/Applications/");
    // A directory that does not fit is a failure, not a cut folder name.
    char small[8];
    EXPECT_FALSE(App::GetProgramDirectory(small, sizeof small));
    g_bundle = nullptr;
    EXPECT_FALSE(App::GetProgramDirectory(out, sizeof out));
    // Without a replacement the real bundle's folder is used.
    App::SetBundlePathProvider(nullptr);
    g_bundle = "/x/y.app";
    char real[4096];
    ASSERT_TRUE(App::GetProgramDirectory(real, sizeof real));
    EXPECT_EQ(real[0], '/');
    EXPECT_EQ(real[std::strlen(real) - 1], '/');
}

TEST_F(ProgramPaths, RegisteredPrefixIsSkipped) {
    File::RegisterPathPrefix("src\\core\\a.cpp", "src/core/a.cpp");
    EXPECT_STREQ(File::SkipRegisteredPrefix("/work/build/SRC/core/b.cpp"), "SRC/core/b.cpp");
    EXPECT_STREQ(File::SkipRegisteredPrefix("/elsewhere/b.cpp"), "/elsewhere/b.cpp");
    // A tail the full path does not end with registers nothing.
    File::ClearPathPrefixes();
    File::RegisterPathPrefix("other.cpp", "src/a.cpp");
    EXPECT_STREQ(File::SkipRegisteredPrefix("/Work/Build/x"), "/Work/Build/x");
}

TEST_F(ProgramPaths, PrefixPoolChecksWhatItAppends) {
    // The path given is short but its full path is long: the pool must
    // count the prefix it stores (ASan catches a write past the pool).
    g_cwd = std::string(200, 'd') + "/";
    for (int i = 0; i < 10; ++i) File::RegisterPathPrefix("t", "t");
    const std::string prefix = "/Work/Build/" + g_cwd;
    const std::string source = prefix + "t";
    EXPECT_EQ(File::SkipRegisteredPrefix(source.c_str()), source.c_str() + prefix.size());
    EXPECT_STREQ(File::SkipRegisteredPrefix("/elsewhere"), "/elsewhere");
}

}  // namespace
