#include "core/file/file_access.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/file/link_tree.h"
#include "platform/folders.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;
using Tree = Testing::LinkTree;

// Shared through the group, or root's alone: folders and programs get
// search rights, data files never do, others never write, and a repair
// stays inside the tree.
TEST_F(Tree, RepairGivesTheRulesModesAndStaysInside) {
    chmod((root_ + "/sub/b").c_str(), 0700);  // a program
    chmod((root_ + "/sub/deep/c").c_str(), 0646);
    const struct {
        bool rootOnly;
        mode_t folder, program, data, writableData;
    } cases[] = {
        {true, 0755, 0755, 0644, 0644},
        {false, 02775, 0775, 0664, 0664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rootOnly ? "root-only" : "shared");
        for (const char* d : {"", "/sub", "/sub/deep"}) chmod((root_ + d).c_str(), 0700);
        const int fd = open(root_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(RepairTreePermissionsAt(fd, {c.rootOnly, kAnyOwner}));
        close(fd);
        for (const char* d : {"", "/sub", "/sub/deep"}) EXPECT_EQ(TempDir::Mode(root_ + d), c.folder) << d;
        EXPECT_EQ(TempDir::Mode(root_ + "/sub/b"), c.program);
        EXPECT_EQ(TempDir::Mode(root_ + "/a"), c.data);
        EXPECT_EQ(TempDir::Mode(root_ + "/sub/deep/c"), c.writableData);
        EXPECT_EQ(TempDir::Mode(outside_), 0600u);
    }
    // A root that already has its mode is left alone, entries included.
    chmod(root_.c_str(), geteuid() == 0 ? 0755 : 02775);
    chmod((root_ + "/a").c_str(), 0600);
    EXPECT_TRUE(RepairTreePermissions(root_.c_str()));
    EXPECT_EQ(TempDir::Mode(root_ + "/a"), 0600u);
    EXPECT_FALSE(RepairTreePermissions(dir_.At("missing").c_str()));
}

// The tree's kind a run keeps: root's for a run as root for root (every
// entry, whoever made it), shared for a run for a user, with the top's
// group when the user is in it, else the user's primary group; never a
// file with a second link.
struct stat g_top {};
TEST(RepairRule, FollowsWhoTheRunIsAndWhatItFinds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to take other user ids";
    constexpr uid_t kUser = 4242;
    struct stat& top = g_top;
    top.st_gid = 4343;  // a group the user is not in
    EXPECT_EQ(::Testing::RunAsUser(0, 0, [] {
                  const RepairRule rule = PlatformTree::RuleOfThisRun(g_top);
                  return rule.rootOnly && rule.owner == kAnyOwner && rule.group == 0;
              }),
              ::Testing::ChildResult::Passed);
    {
        ::Testing::ActingForUser elevated(::Testing::kNobodyUid);
        EXPECT_EQ(::Testing::RunAsUser(0, 0, [] {
                      const RepairRule rule = PlatformTree::RuleOfThisRun(g_top);
                      return !rule.rootOnly && rule.owner == kAnyOwner && rule.group == ::Testing::kNobodyGid;
                  }),
                  ::Testing::ChildResult::Passed);
    }
    top.st_gid = ::Testing::kNobodyGid;
    EXPECT_EQ(::Testing::RunAsUser(::Testing::kNobodyUid, ::Testing::kNobodyGid, [] {
                  const RepairRule rule = PlatformTree::RuleOfThisRun(g_top);
                  return !rule.rootOnly && rule.owner == kAnyOwner && rule.group == ::Testing::kNobodyGid;
              }),
              ::Testing::ChildResult::Passed);

    TempDir dir;
    const std::string file = dir.Write("file", "x", 0600);
    const std::string theirs = dir.Write("theirs", "x", 0600);
    ASSERT_EQ(chown(theirs.c_str(), kUser, kUser), 0);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(PlatformTree::MayChange({false, 0}, st));
    ASSERT_EQ(link(file.c_str(), dir.At("second").c_str()), 0);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_FALSE(PlatformTree::MayChange({false, 0}, st));
    EXPECT_FALSE(PlatformTree::MayChange({}, st));
    ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
    EXPECT_FALSE(PlatformTree::MayChange({false, 0}, st));
    EXPECT_TRUE(PlatformTree::MayChange({}, st));
}

// A repair for a run with administrator rights leaves the tree's other
// entries as they are: the hard link to root's private file that the user
// put into their own folder, and the user's files themselves.
TEST(RepairRule, AnAdministratorsRepairChangesRootsEntriesAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant the user's entries";
    constexpr uid_t kUser = 4242;
    TempDir dir;
    const std::string secret = dir.Write("secret", "root's", 0600);
    const std::string tree = dir.MakeDirectory("tree");
    const std::string ours = dir.Write("tree/ours", "x", 0600);
    const std::string theirs = dir.Write("tree/theirs", "x", 0600);
    ASSERT_EQ(chown(theirs.c_str(), kUser, kUser), 0);
    ASSERT_EQ(link(secret.c_str(), (tree + "/linked").c_str()), 0);
    ASSERT_EQ(chmod(tree.c_str(), 0700), 0);
    const int fd = open(tree.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(RepairTreePermissionsAt(fd, {false, 0}));
    close(fd);
    EXPECT_EQ(TempDir::Mode(tree), 02775u);
    EXPECT_EQ(TempDir::Mode(ours), 0664u);
    EXPECT_EQ(TempDir::Mode(theirs), 0600u);
    EXPECT_EQ(TempDir::Mode(secret), 0600u);
}

TEST_F(Tree, MakeWritableStaysInside) {
    ASSERT_TRUE(MakeTreeWritable(root_.c_str()));
    EXPECT_EQ(TempDir::Mode(root_ + "/sub/deep/c"), 0775u);
    EXPECT_EQ(TempDir::Mode(outside_), 0600u);
}

// The walks hold one descriptor per level while they run and give every one back.
TEST_F(Tree, PermissionWalksLeaveNoDescriptorOpen) {
    auto openDescriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    const int before = openDescriptors();
    ASSERT_TRUE(RepairTreePermissions(root_.c_str()));
    ASSERT_TRUE(MakeTreeWritable(root_.c_str()));
    chmod(root_.c_str(), 0700);
    EXPECT_FALSE(RepairTreePermissions((root_ + "/missing").c_str()));
    EXPECT_EQ(openDescriptors(), before);
}

// Another user keeps swapping a file and a folder of its own inside the
// tree with links to root's private file and folder beside it while root
// repairs and opens up the tree: nothing outside changes, however often.
TEST(FileAccessRace, SwappedInLinksAreNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapping side as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string outside = dir.Write("outside", "root's", 0600);
    dir.MakeDirectory("secret");
    ASSERT_EQ(chmod(dir.At("secret").c_str(), 0700), 0);
    const std::string play = dir.MakeDirectory("tree/play");
    ASSERT_EQ(chmod(dir.At("tree").c_str(), 0755), 0);
    dir.Write("tree/play/file", "theirs", 0600);
    dir.MakeDirectory("tree/play/dir");
    ASSERT_EQ(symlink(outside.c_str(), (play + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink(dir.At("secret").c_str(), (play + "/dirlink").c_str()), 0);
    for (const char* entry : {"", "/file", "/dir", "/filelink", "/dirlink"})
        ASSERT_EQ(lchown((play + entry).c_str(), ::Testing::kNobodyUid, ::Testing::kNobodyGid), 0) << entry;

    ::Testing::SecondUserProcess swapper([folder = play] {
        const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (;;) {
            renameat2(fd, "file", fd, "filelink", RENAME_EXCHANGE);
            renameat2(fd, "dir", fd, "dirlink", RENAME_EXCHANGE);
        }
    });
    ASSERT_TRUE(swapper.Started());
    for (int check = 0; check < 300; ++check) {
        chmod(dir.At("tree").c_str(), 0711);  // narrow again; the second user still passes
        RepairTreePermissions(dir.At("tree").c_str());
        if (check % 10 == 0) MakeTreeWritable(dir.At("tree").c_str());
        ASSERT_EQ(TempDir::Mode(outside), 0600u) << "after " << check << " checks";
        ASSERT_EQ(TempDir::Mode(dir.At("secret")), 0700u) << "after " << check << " checks";
    }
    EXPECT_TRUE(swapper.Stop()) << "the swapping side ended early";
}

// A link in the last place is not a tree of ours to open up.
TEST_F(Tree, ALinkAsTheRootIsRefused) {
    const std::string link = dir_.At("rootlink");
    ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
    for (const std::string& path : {link, link + "/"}) {
        EXPECT_FALSE(RepairTreePermissions(path.c_str())) << path;
        EXPECT_FALSE(MakeTreeWritable(path.c_str())) << path;
    }
    EXPECT_EQ(TempDir::Mode(root_), 0700u);
}

// The shared folder's "Valdrex" folder, when another user made it first in
// the world-writable shared folder, is neither used nor repaired; one that
// we make keeps the file-creation mask and is ours to use.
TEST(FileAccessShared, AFolderAnotherUserMadeFirstIsNotRepaired) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make the folder as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Platform::SetFolderRootForTests(dir.path());
    ASSERT_EQ(chmod(dir.MakeDirectory("Shared").c_str(), 01777), 0);
    const std::string theirs = GetSharedFolderPath(2);
    ASSERT_EQ(theirs, dir.At("Shared/Valdrex"));
    ASSERT_EQ(::Testing::RunAsSecondUser([&theirs] { return ::Testing::PlantFolders(theirs.c_str(), 0700); }),
              ::Testing::ChildResult::Passed);
    EXPECT_FALSE(EnsureSharedFolder(2));
    EXPECT_EQ(TempDir::Mode(theirs), 0700u);

    ASSERT_EQ(rmdir(theirs.c_str()), 0);
    const mode_t mask = umask(022);
    EXPECT_TRUE(EnsureSharedFolder(2));
    umask(mask);
    EXPECT_EQ(TempDir::Mode(theirs), 0755u);
    Platform::SetFolderRootForTests("");
}

TEST(FileAccess, ChecksAndProbe) {
    TempDir dir;
    dir.Write("f", "x");
    chmod(dir.At("f").c_str(), 0600);
    EXPECT_TRUE(CheckPosixPermissions(dir.At("missing").c_str(), 7));
    EXPECT_TRUE(CheckPosixPermissions(dir.At("f").c_str(), ACCESS_READ | ACCESS_WRITE));
    EXPECT_FALSE(CheckPosixPermissions(dir.At("f").c_str(), ACCESS_EXECUTE));
    EXPECT_TRUE(CheckAccess(dir.path().c_str(), 7));
    EXPECT_FALSE(TempDir::Exists(dir.path() + ".temp_827236_"));
    EXPECT_FALSE(CheckAccess(dir.At("missing").c_str(), ACCESS_READ));
}

TEST(FileAccess, LeftoverProbeIsNoProof) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    TempDir dir;
    mkdir(dir.At("ro").c_str(), 0500);
    mkdir(dir.At("ro.temp_827236_").c_str(), 0700);  // someone else's leftover
    EXPECT_FALSE(CheckAccess(dir.At("ro").c_str(), ACCESS_WRITE));
    EXPECT_TRUE(TempDir::Exists(dir.At("ro.temp_827236_")));
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
