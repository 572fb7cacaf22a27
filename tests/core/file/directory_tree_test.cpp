#include "core/file/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file/file_access.h"
#include "core/file/file_api.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;

// tree/{a, sub/b, sub/deep/c, out -> ../outside, loop -> ., sublink -> sub}
// beside outside (mode 0600).
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        mask_ = umask(022);
        root_ = dir_.At("tree");
        outside_ = dir_.At("outside");
        mkdir(root_.c_str(), 0700);
        mkdir((root_ + "/sub").c_str(), 0700);
        mkdir((root_ + "/sub/deep").c_str(), 0700);
        dir_.Write(root_ + "/a", "a");
        dir_.Write(root_ + "/sub/b", "b");
        dir_.Write(root_ + "/sub/deep/c", "c");
        dir_.Write(outside_, "keep");
        chmod(outside_.c_str(), 0600);
        symlink(outside_.c_str(), (root_ + "/out").c_str());
        symlink(".", (root_ + "/loop").c_str());
        symlink("sub", (root_ + "/sublink").c_str());
    }
    void TearDown() override { umask(mask_); }
    TempDir dir_;
    std::string root_, outside_;
    mode_t mask_ = 0;
};

TEST_F(Tree, DeleteRemovesLinksNotTargets) {
    chmod((root_ + "/sub/b").c_str(), 0400);
    ASSERT_TRUE(DeleteTree(root_.c_str(), true));
    EXPECT_FALSE(TempDir::Exists(root_));
    EXPECT_EQ(TempDir::Read(outside_), "keep");
    EXPECT_EQ(TempDir::Mode(outside_), 0600u);
}

TEST_F(Tree, DeleteOfAFileOrALinkDeletesNothing) {
    EXPECT_FALSE(DeleteTree((root_ + "/a").c_str(), false));
    EXPECT_TRUE(TempDir::Exists(root_ + "/a"));
    EXPECT_FALSE(DeleteContents((root_ + "/sublink").c_str(), false));
    EXPECT_TRUE(TempDir::Exists(root_ + "/sub/b"));
    // A trailing separator makes lstat follow the link; still refused.
    for (const char* tail : {"/sublink/", "/sublink//", "\\sublink\\"}) {
        EXPECT_FALSE(DeleteContents((root_ + tail).c_str(), false)) << tail;
        EXPECT_FALSE(DeleteTree((root_ + tail).c_str(), false)) << tail;
        EXPECT_TRUE(TempDir::Exists(root_ + "/sub/b")) << tail;
        EXPECT_TRUE(TempDir::Exists(root_ + "/sub/deep/c")) << tail;
    }
}

TEST_F(Tree, DeleteWithTooLongPathFailsWithoutTouchingOthers) {
    std::string deep = root_ + "/sub";
    // Grow a chain past 1,024 bytes of path.
    while (deep.size() < 1100) {
        deep += "/" + std::string(100, 'n');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    dir_.Write(deep + "/victim", "v");
    EXPECT_FALSE(DeleteContents(root_.c_str(), false));
    EXPECT_TRUE(TempDir::Exists(deep + "/victim"));
    EXPECT_EQ(TempDir::Read(outside_), "keep");
}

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

TEST_F(Tree, FilesComeBeforeDirectoriesAndEmptiness) {
    std::vector<std::pair<std::string, int>> seen;
    ASSERT_TRUE(ForEachFileThenDirectory(
        (root_ + "/sub").c_str(), &seen,
        [](const EnumerateEntry* e) {
            static_cast<std::vector<std::pair<std::string, int>>*>(e->userData)
                ->emplace_back(e->name, e->isDirectory);
            return true;
        },
        true));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"b", 0}, {"deep", 1}}));
    EXPECT_FALSE(IsDirectoryEmpty(root_.c_str()));
    mkdir(dir_.At("empty").c_str(), 0700);
    EXPECT_TRUE(IsDirectoryEmpty(dir_.At("empty").c_str()));
    dir_.Write("empty/.hidden", "");
    EXPECT_FALSE(IsDirectoryEmpty(dir_.At("empty").c_str()));
    EXPECT_FALSE(IsDirectoryEmpty(dir_.At("missing").c_str()));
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
