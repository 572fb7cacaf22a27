#include "platform/option_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Platform {
namespace {

TEST(OptionFile, MissingOrEmptyIsAbsent) {
    Testing::TempDir dir;
    OptionFileText file;
    EXPECT_EQ(ReadOptionFile(dir.At("none.DEBUG"), false, ::getuid(), &file), OptionFileResult::Absent);
    EXPECT_EQ(ReadOptionFile(dir.Write("empty.DEBUG", ""), true, ::getuid(), &file), OptionFileResult::Absent);
    EXPECT_EQ(ReadOptionFile(dir.Write("big.DEBUG", std::string(kMaxOptionFileBytes + 1, 'x')), false, ::getuid(),
                             &file),
              OptionFileResult::Absent);
}

// A run with administrator rights reads only a file of the trusted owner
// that nobody else may write; any other run reads it, told whether it was.
TEST(OptionFile, AdministratorRunsReadOnlyProtectedFiles) {
    Testing::TempDir dir;
    const std::string path = dir.Write("Setup.DEBUG", "agentdir=/x\n");
    const struct {
        mode_t mode;
        bool trustedOwner;
        bool administrator;
        OptionFileResult result;
        bool trusted;
    } cases[] = {
        {0644, true, true, OptionFileResult::Read, true},
        {0600, true, false, OptionFileResult::Read, true},
        {0664, true, true, OptionFileResult::Refused, false},
        {0646, true, true, OptionFileResult::Refused, false},
        {0664, true, false, OptionFileResult::Read, false},
        {0644, false, true, OptionFileResult::Refused, false},
        {0644, false, false, OptionFileResult::Read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.trustedOwner ? " owner" : " other") + (c.administrator ? " admin" : ""));
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        OptionFileText file;
        EXPECT_EQ(ReadOptionFile(path, c.administrator, c.trustedOwner ? ::getuid() : ::getuid() + 1, &file), c.result);
        EXPECT_EQ(file.trusted, c.trusted);
        EXPECT_EQ(file.text, c.result == OptionFileResult::Read ? "agentdir=/x\n" : "");
    }
}

// A file a real second user wrote beside the program: never read by root.
TEST(OptionFile, AnotherUsersFileIsNotReadAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write the file as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.MakeDirectory("programs");
    ASSERT_EQ(::chown(folder.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string path = folder + "/Setup.DEBUG";
    ASSERT_EQ(Testing::RunAsSecondUser([&path] { return Testing::PlantFile(path.c_str(), "agentdir=/x\n", 0644); }),
              Testing::ChildResult::Passed);
    OptionFileText file;
    EXPECT_EQ(ReadOptionFile(path, true, 0, &file), OptionFileResult::Refused);
    EXPECT_TRUE(file.text.empty());
    EXPECT_EQ(ReadOptionFile(path, false, 0, &file), OptionFileResult::Read);
    EXPECT_FALSE(file.trusted);
}

// Whoever made a link at the file's name, or may change its folder, chose
// the file: a run as root reads neither, even when the file it leads to is
// root's own. The second user's folder is not sticky, so the kernel's
// guard on links in sticky folders (protected_symlinks) plays no part.
TEST(OptionFile, AnotherUsersLinkOrFolderIsNotFollowedAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make links as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string roots = dir.Write("roots/Setup.DEBUG", "agentdir=/x\n");
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    OptionFileText file;
    ASSERT_EQ(ReadOptionFile(roots, true, 0, &file), OptionFileResult::Read);

    const std::string theirs = dir.MakeDirectory("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string link = theirs + "/Setup.DEBUG";
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return ::symlink(roots.c_str(), link.c_str()) == 0; }),
              Testing::ChildResult::Passed);
    const std::string ours = dir.MakeDirectory("ours");
    ASSERT_EQ(::symlink(roots.c_str(), (ours + "/Setup.DEBUG").c_str()), 0);
    // Root's own file, in the second user's folder.
    const std::string placed = dir.MakeDirectory("placed");
    const std::string inTheirs = dir.Write("placed/Setup.DEBUG", "agentdir=/x\n");
    ASSERT_EQ(::chmod(inTheirs.c_str(), 0644), 0);
    ASSERT_EQ(::chown(placed.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);

    const struct {
        std::string path;
        OptionFileResult asRoot, asUser;
    } cases[] = {
        {link, OptionFileResult::Refused, OptionFileResult::Absent},
        {ours + "/Setup.DEBUG", OptionFileResult::Refused, OptionFileResult::Absent},
        {inTheirs, OptionFileResult::Refused, OptionFileResult::Read},
        {theirs + "/missing.DEBUG", OptionFileResult::Absent, OptionFileResult::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        file = OptionFileText();
        EXPECT_EQ(ReadOptionFile(c.path, true, 0, &file), c.asRoot);
        EXPECT_TRUE(file.text.empty());
        EXPECT_EQ(ReadOptionFile(c.path, false, 0, &file), c.asUser);
    }
}

}  // namespace
}  // namespace Platform
