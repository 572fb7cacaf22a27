#include "core/file/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file/file_api.h"
#include "tests/core/file/link_tree.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;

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
