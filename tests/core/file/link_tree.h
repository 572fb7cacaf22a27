// The tree that the directory-tree and file-access tests walk: real
// entries, links that lead out of it, back into it and to itself, and a
// file beside it (mode 0600) that no walk of the tree may touch.
//
//     tree/{a, sub/b, sub/deep/c, out -> ../outside, loop -> ., sublink -> sub}
//     outside
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace Testing {

class LinkTree : public ::testing::Test {
protected:
    void SetUp() override {
        mask_ = umask(022);
        root_ = dir_.At("tree");
        outside_ = dir_.At("outside");
        dir_.MakeDirectory("tree/sub/deep");
        dir_.Write(root_ + "/a", "a");
        dir_.Write(root_ + "/sub/b", "b");
        dir_.Write(root_ + "/sub/deep/c", "c");
        dir_.Write(outside_, "keep", 0600);
        ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
        ASSERT_EQ(symlink(".", (root_ + "/loop").c_str()), 0);
        ASSERT_EQ(symlink("sub", (root_ + "/sublink").c_str()), 0);
        for (const char* d : {"", "/sub", "/sub/deep"}) chmod((root_ + d).c_str(), 0700);
    }
    void TearDown() override { umask(mask_); }

    ::Testing::TempDir dir_;
    std::string root_, outside_;
    mode_t mask_ = 0;
};

}  // namespace Testing
}  // namespace File
}  // namespace Valdrex
