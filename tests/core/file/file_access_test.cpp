#include "core/file/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/file/link_tree.h"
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
