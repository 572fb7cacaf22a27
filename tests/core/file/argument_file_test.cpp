/*
 * Checks how a process's argument file is named, written and protected. The name is built from the
 * temporary folder and a process serial number, and saving uses the number of the current process,
 * so the tests compute the same name to find the file. They then read it back as a property list
 * and inspect its mode. The folder root is redirected for each test, so no file of an earlier one
 * is in the way.
 */
#include "core/file/argument_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/file/app_environment.h"
#include "platform/folders.h"
#include "platform/plist.h"
#include "tests/support/temp_dir.h"

namespace {

using Valdrex::App::MakeArgumentFileName;
using Valdrex::App::ProcessSerialNumber;
using Valdrex::App::SaveArgumentFile;

class ArgumentFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetFolderRootForTests(dir.path());
        char folder[1024];
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // temp.
        ASSERT_TRUE(Valdrex::App::GetTemporaryFolder(folder, sizeof folder));
        temp = folder;
    }
    void TearDown() override { Platform::SetFolderRootForTests(""); }

    Testing::TempDir dir;
    std::string temp;
};

TEST_F(ArgumentFileTest, NamedAfterBothWordsOfTheSerialNumber) {
    ProcessSerialNumber psn;
    // Each word is padded to eight hex digits, high word first: 0x1 and 0xABCDEF give 00000001 and
    // 00ABCDEF.
    psn.highLongOfPSN = 0x1;
    psn.lowLongOfPSN = 0xABCDEF;
    EXPECT_EQ(MakeArgumentFileName(psn), temp + "/com.valdrex.core.arguments-0000000100ABCDEF.plist");
    char own[64];
    // The current process has a high word of zero and its process id as the low word: id 4242 ends
    // the name in 0000000000001092.
    std::snprintf(own, sizeof own, "/com.valdrex.core.arguments-00000000%08X.plist", static_cast<unsigned>(::getpid()));
    EXPECT_EQ(MakeArgumentFileName(Valdrex::App::GetCurrentProcessSerialNumber()), temp + own);
}

TEST_F(ArgumentFileTest, SavedDictionaryReadsBackAndStaysPrivate) {
    Platform::PlistValue arguments = Platform::PlistValue::Dict();
    // Two programs share the name Agent.app, so the full path has to be the key. The line break
    // inside the value must survive the round trip.
    arguments.Set("/a/Agent.app", Platform::PlistValue::String("--locale=enUS\n--session=1F2E"));
    arguments.Set("/b/Agent.app", Platform::PlistValue::String("--switcherbeta"));
    ASSERT_TRUE(SaveArgumentFile(arguments));
    const std::string path = MakeArgumentFileName(Valdrex::App::GetCurrentProcessSerialNumber());
    Platform::PlistValue read;
    ASSERT_TRUE(Platform::ReadPlistFile(path, &read, nullptr));
    ASSERT_EQ(read.Entries().size(), 2u);
    ASSERT_NE(read.FindString("/a/Agent.app"), nullptr);
    EXPECT_EQ(*read.FindString("/a/Agent.app"), "--locale=enUS\n--session=1F2E");
    EXPECT_EQ(*read.FindString("/b/Agent.app"), "--switcherbeta");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second save replaces the whole file, and a file left readable by
    // others does not stay so.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // One entry under a new key: if the save merged with the old file, three would be read back.
    Platform::PlistValue one = Platform::PlistValue::Dict();
    one.Set("/c/Agent.app", Platform::PlistValue::String(""));
    ASSERT_TRUE(SaveArgumentFile(one));
    ASSERT_TRUE(Platform::ReadPlistFile(path, &read, nullptr));
    EXPECT_EQ(read.Entries().size(), 1u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Anything but a dictionary is refused.
    EXPECT_FALSE(SaveArgumentFile(Platform::PlistValue::String("not a dictionary")));
}

TEST_F(ArgumentFileTest, ALinkAtTheNameIsNeitherFollowedNorReplaced) {
    const std::string path = MakeArgumentFileName(Valdrex::App::GetCurrentProcessSerialNumber());
    dir.Write("elsewhere.plist", "kept");
    // The link occupies the exact name that the save will use, and its target has known content
    // that would show a write through it.
    ASSERT_EQ(::symlink(dir.At("elsewhere.plist").c_str(), path.c_str()), 0);
    EXPECT_FALSE(SaveArgumentFile(Platform::PlistValue::Dict()));
    EXPECT_EQ(Testing::TempDir::Read(dir.At("elsewhere.plist")), "kept");
    struct stat st;
    // lstat describes the link itself; stat would follow it and report the target, hiding whether
    // the link is still there.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
