#include "core/file/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_api.h"
#include "tests/core/file/link_tree.h"
#include "tests/support/recording_layer.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;
using Testing::RecordingLayer;

using Tree = Testing::LinkTree;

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

int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// Deletion goes from open directory to open directory, so no path length
// limits it: a chain far longer than a path can name goes whole, and every
// descriptor is given back.
TEST_F(Tree, DeleteReachesBelowAnyPathLength) {
    int fd = open((root_ + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'n');
    for (int level = 0; level < 30; ++level) {  // 6,000 bytes of path
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int victim = openat(fd, "victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(victim, 0);
    close(victim);
    close(fd);
    const int before = OpenDescriptors();
    EXPECT_TRUE(DeleteTree(root_.c_str(), false));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(TempDir::Exists(root_));
    EXPECT_EQ(TempDir::Read(outside_), "keep");
}

// What the directory listing skipped (pipes, sockets) is deleted too, or
// the tree could never be removed.
TEST_F(Tree, DeleteRemovesEveryKindOfEntry) {
    ASSERT_EQ(mkfifo((root_ + "/sub/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("gone", (root_ + "/sub/deep/dangling").c_str()), 0);
    EXPECT_TRUE(DeleteTree(root_.c_str(), false));
    EXPECT_FALSE(TempDir::Exists(root_));
}

// Making files writable before deleting them must not reach a file that
// has another name outside the tree.
TEST_F(Tree, MakeWritableLeavesAFileLinkedFromOutsideAlone) {
    ASSERT_EQ(link(outside_.c_str(), (root_ + "/sub/hard").c_str()), 0);
    ASSERT_TRUE(DeleteTree(root_.c_str(), true));
    EXPECT_EQ(TempDir::Mode(outside_), 0600u);
    EXPECT_EQ(TempDir::Read(outside_), "keep");
}

// An entry listed as a directory and then swapped for a link to a folder
// outside, before the deletion descends into it: the deletion must not
// empty that folder. The swap is made from a layer on the file stack as
// the listing reports the entry; the deletion itself must not depend on
// that listing.
TEST_F(Tree, DeleteDoesNotFollowADirectorySwappedForALink) {
    const std::string victims = dir_.MakeDirectory("victims");
    dir_.Write("victims/v", "v");
    static std::string s_root, s_victims;
    s_root = root_;
    s_victims = victims;
    RecordingLayer swap("swap");
    swap.SetScript(FILEOP_ENUMERATE_DIRECTORY, [](Layer** self, OperationBlock* b) {
        static EnumerateCallback s_inner;
        s_inner = b->callback;
        b->callback = [](const EnumerateEntry* e) {
            if (e->isDirectory && std::string(e->name) == "sub" &&
                rename((s_root + "/sub").c_str(), (s_root + "/sub.moved").c_str()) == 0) {
                (void)symlink(s_victims.c_str(), (s_root + "/sub").c_str());
            }
            return s_inner(e);
        };
        return DispatchNext(self, b);
    });
    ResetStackForTesting();
    PushLayer(GetStackTop(), swap.Table());
    (void)DeleteTree(root_.c_str(), false);
    PopLayer(GetStackTop(), swap.Table());
    ResetStackForTesting();
    EXPECT_EQ(TempDir::Read(victims + "/v"), "v");
    EXPECT_TRUE(TempDir::Exists(victims));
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

}  // namespace
}  // namespace File
}  // namespace Valdrex
