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

TEST_F(Tree, RepairAddsGroupAccessAndStaysInside) {
    ASSERT_TRUE(RepairTreePermissions(root_.c_str()));
    for (const char* p : {"", "/a", "/sub", "/sub/b", "/sub/deep", "/sub/deep/c"}) {
        const mode_t m = TempDir::Mode(root_ + p);
        EXPECT_EQ(m & 0775, 0775u) << p;
        EXPECT_EQ(m & 0002, 0u) << p;  // never writable by others
    }
    EXPECT_EQ(TempDir::Mode(outside_), 0600u);
    // A root that already has the bits is left alone, entries included.
    chmod((root_ + "/a").c_str(), 0600);
    EXPECT_TRUE(RepairTreePermissions(root_.c_str()));
    EXPECT_EQ(TempDir::Mode(root_ + "/a"), 0600u);
    EXPECT_FALSE(RepairTreePermissions(dir_.At("missing").c_str()));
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
