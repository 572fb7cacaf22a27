#include "core/file/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/core/file/link_tree.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;
using TreeWalkTest = Testing::LinkTree;

// Walks the tree, noting "name" for every entry seen; `onEnter` may change
// the tree as the walk stands at an entry, before it would descend.
template <class OnEnter>
bool Walk(const std::string& root, std::multiset<std::string>* seen, const OnEnter& onEnter) {
    const int fd = OpenTreeRoot(root.c_str(), false);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    TreeWalk walk;
    walk.device = st.st_dev;
    const bool ok = WalkBelow(
        fd, walk,
        [&](int dirfd, const char* name, const struct stat& entry) {
            seen->insert(name);
            onEnter(dirfd, name, entry);
            return true;
        },
        &LeaveAsIs);
    close(fd);
    return ok;
}

TEST_F(TreeWalkTest, SeesEveryEntryOnceAndNoLinkTarget) {
    std::multiset<std::string> seen;
    ASSERT_TRUE(Walk(root_, &seen, [](int, const char*, const struct stat&) {}));
    EXPECT_EQ(seen, (std::multiset<std::string>{"a", "sub", "b", "deep", "c", "out", "loop",
                                                 "sublink"}));
    EXPECT_LT(OpenTreeRoot((root_ + "/sublink").c_str(), false), 0);
}

// The entry is looked at, then swapped before the walk descends: for a link
// to a folder outside, and for a folder from outside moved into its place.
TEST_F(TreeWalkTest, RefusesADirectorySwappedBeforeTheDescent) {
    const std::string victims = dir_.MakeDirectory("victims");
    dir_.Write("victims/v", "v");
    const std::string other = dir_.MakeDirectory("other");
    dir_.Write("other/o", "o");
    for (const bool toLink : {true, false}) {
        SCOPED_TRACE(toLink ? "link" : "other directory");
        std::multiset<std::string> seen;
        bool swapped = false;
        const bool ok = Walk(root_, &seen, [&](int dirfd, const char* name, const struct stat& st) {
            if (swapped || !S_ISDIR(st.st_mode) || std::string(name) != "deep") return;
            ASSERT_EQ(renameat(dirfd, "deep", dirfd, "deep.moved"), 0);
            if (toLink) {
                ASSERT_EQ(symlinkat(victims.c_str(), dirfd, "deep"), 0);
            } else {
                ASSERT_EQ(rename(other.c_str(), (root_ + "/sub/deep").c_str()), 0);
            }
            swapped = true;
        });
        ASSERT_TRUE(swapped);
        EXPECT_FALSE(ok);
        EXPECT_EQ(seen.count("v"), 0u);
        EXPECT_EQ(seen.count("o"), 0u);
        // Put the tree back for the next round.
        const std::string deep = root_ + "/sub/deep";
        if (toLink) {
            ASSERT_EQ(unlink(deep.c_str()), 0);
        } else {
            ASSERT_EQ(rename(deep.c_str(), other.c_str()), 0);
        }
        ASSERT_EQ(rename((deep + ".moved").c_str(), deep.c_str()), 0);
    }
    EXPECT_EQ(TempDir::Read(victims + "/v"), "v");
}

TEST_F(TreeWalkTest, TooDeepATreeIsAFailure) {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level <= kMaxTreeDepth; ++level) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    std::multiset<std::string> seen;
    EXPECT_FALSE(Walk(root_, &seen, [](int, const char*, const struct stat&) {}));
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
