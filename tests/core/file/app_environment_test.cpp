/*
 * Checks bundle paths, per-user folders, unique temporary names and captured arguments against a
 * private folder tree. The fixture redirects the platform's folder root into a temporary
 * directory, so the real folders stay untouched and results can be compared with known paths.
 * Tests that need a bundle also override the executable path. Both overrides are global, so they
 * are set again after each test.
 */
#include "core/file/app_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "core/file/file_access.h"
#include "core/file/file_api.h"
#include "core/file/program_paths.h"
#include "platform/arguments.h"
#include "platform/bundle.h"
#include "platform/folders.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace App {
namespace {

using ::Testing::TempDir;

class AppEnvironment : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetFolderRootForTests(dir_.path()); }
    // gtest calls this before it destroys the fixture, so the root stops pointing into dir_ while
    // dir_ still exists.
    void TearDown() override {
        Platform::SetFolderRootForTests("");
        Platform::OverrideExecutablePath("");
    }
    TempDir dir_;
};

TEST_F(AppEnvironment, BundlePathAndProgramDirectory) {
    // The bundle is the ".app" folder above the executable, and the program directory is the
    // folder holding that bundle. Only the latter ends in a slash: "Apps/Setup.app" against
    // "Apps/".
    const std::string exe = dir_.At("Apps/Setup.app/Contents/MacOS/setup");
    std::filesystem::create_directories(dir_.At("Apps/Setup.app/Contents/MacOS"));
    dir_.Write(exe, "");
    Platform::OverrideExecutablePath(exe);
    char buf[1024];
    ASSERT_TRUE(GetBundlePath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), dir_.At("Apps/Setup.app"));
    ASSERT_TRUE(GetProgramDirectory(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), dir_.At("Apps/"));
    EXPECT_FALSE(GetBundlePath(nullptr, 10));
    EXPECT_FALSE(GetBundlePath(buf, 0));
    // Too small a buffer is refused, not filled with a cut path that names
    // one of the bundle's parent folders.
    const std::string bundle = dir_.At("Apps/Setup.app");
    std::strcpy(buf, "unchanged");
    // The size has to count the terminator: a path of 40 characters is refused with 40 bytes and
    // accepted with 41.
    EXPECT_FALSE(GetBundlePath(buf, static_cast<int>(bundle.size())));
    EXPECT_STREQ(buf, "unchanged");
    ASSERT_TRUE(GetBundlePath(buf, static_cast<int>(bundle.size() + 1)));
    EXPECT_EQ(std::string(buf), bundle);
}

TEST_F(AppEnvironment, FoldersNeedRoomAndLieUnderTheRoot) {
    // A 512-byte buffer is refused where 1024 bytes are accepted, so callers must bring the larger
    // size.
    char small[512];
    EXPECT_FALSE(GetTemporaryFolder(small, sizeof small));
    EXPECT_FALSE(GetSharedDataFolder(small, sizeof small));
    char buf[1024];
    ASSERT_TRUE(GetTemporaryFolder(buf, sizeof buf));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(buf).rfind(dir_.path(), 0), 0u) << buf;
    EXPECT_TRUE(File::IsDirectory(buf));
    ASSERT_TRUE(GetSharedDataFolder(buf, sizeof buf));
    EXPECT_EQ(std::string(buf).rfind(dir_.path(), 0), 0u) << buf;
    EXPECT_EQ(File::GetSharedFolderPath(2), std::string(buf) + "/Valdrex");
}

TEST_F(AppEnvironment, UniqueFoldersAndFilesAreNew) {
    char a[1024], b[1024];
    // A null prefix is allowed and gives names that begin with "Temp_".
    ASSERT_TRUE(CreateUniqueTempFolder(nullptr, a, sizeof a));
    ASSERT_TRUE(CreateUniqueTempFolder("Pre", b, sizeof b));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::filesystem::path(a).parent_path(), std::filesystem::path(b).parent_path());
    EXPECT_EQ(std::filesystem::path(a).parent_path().filename(), "Valdrex");
    EXPECT_EQ(std::filesystem::path(a).filename().string().rfind("Temp_", 0), 0u);
    // "Pre" and one more character make four, followed by eight that vary, so the name has 12.
    EXPECT_EQ(std::filesystem::path(b).filename().string().size(), 4u + 8u);

    char f1[1024], f2[1024];
    ASSERT_TRUE(CreateTempFile(dir_.path().c_str(), "t", f1));
    // The folder is accepted with or without a trailing slash. No size is passed for the output,
    // so the caller has to provide enough room.
    ASSERT_TRUE(CreateTempFile((dir_.path() + "/").c_str(), "t", f2));
    EXPECT_STRNE(f1, f2);
    const std::string name = std::filesystem::path(f1).filename().string();
    // The prefix, then eight characters of our own in place of a template's
    // X's: a random name may hold two X's in a row by chance.
    ASSERT_EQ(name.size(), 9u);
    EXPECT_EQ(name[0], 't');
    EXPECT_NE(name.substr(1), "XXXXXXXX");
    for (char c : name.substr(1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_EQ(TempDir::Mode(f1), 0600u);
    // A missing folder is an error; it is not created on the way.
    EXPECT_FALSE(CreateTempFile(dir_.At("missing").c_str(), "t", f1));
}

TEST_F(AppEnvironment, UniqueFolderRefusesALinkedBaseFolder) {
    char temp[1024];
    ASSERT_TRUE(GetTemporaryFolder(temp, sizeof temp));
    const std::string elsewhere = dir_.At("elsewhere");
    std::filesystem::create_directories(elsewhere);
    // The link takes the place of the "Valdrex" folder that unique folders are made in. It has to
    // be planted before the first creation call, while that name is still free.
    ASSERT_EQ(symlink(elsewhere.c_str(), (std::string(temp) + "/Valdrex").c_str()), 0);
    char out[1024];
    EXPECT_FALSE(CreateUniqueTempFolder(nullptr, out, sizeof out));
    // The refusal has to come before anything is made, or a new folder would turn up behind the
    // link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(AppEnvironment, ArgumentsSkipProcessSerialNumbers) {
    // Only "-psn_" marks a serial number: "-psn_0_123" is dropped, while "-psnx" stays, which
    // leaves three of four arguments in their order.
    const char* argv[] = {"/bin/prog", "-psn_0_123", "-psnx", "--mode=setup"};
    Platform::CaptureArguments(4, argv);
    ArgumentList list;
    ASSERT_TRUE(GetArguments(&list));
    ASSERT_EQ(list.pointers.size(), 3u);
    EXPECT_STREQ(list.pointers[0], "/bin/prog");
    EXPECT_STREQ(list.pointers[1], "-psnx");
    EXPECT_STREQ(list.pointers[2], "--mode=setup");
    EXPECT_EQ(ResolvePath(dir_.At("missing").c_str()), "");
}

}  // namespace
}  // namespace App
}  // namespace Valdrex
