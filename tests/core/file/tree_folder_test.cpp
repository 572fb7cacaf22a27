// Reaching a folder of the platform tree as a run with root's rights that
// acts for a user: the links that user left on the way are never followed,
// root's are; folders the members of the tree's group made are walked, one
// anybody may change is not; the folders made on the way take the tree's
// kind.
#include "core/file/tree_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace {

// What the descriptor names, to compare with what a path names.
ino_t InodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeAt(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TreeFolder, ARunWithRootsRightsFollowsRootsLinksAloneAndMakesWhatIsMissing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make links as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string roots = dir.MakeDirectory("Roots");
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    // A shared tree of the user's group, with a folder the user's first
    // copy made and kept.
    const std::string tree = dir.MakeDirectory("Halcyra");
    const gid_t group = Testing::FreeGroupId();
    ASSERT_EQ(::chown(tree.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 02775), 0);
    const std::string setup = dir.MakeDirectory("Halcyra/Setup");
    ASSERT_EQ(::chown(setup.c_str(), Testing::kNobodyUid, group), 0);
    ASSERT_EQ(::chmod(setup.c_str(), 02775), 0);
    dir.MakeDirectory("Halcyra/Real");
    // Made by another member of the group, and one anybody may change.
    const std::string others = dir.MakeDirectory("Halcyra/Others");
    ASSERT_EQ(::chown(others.c_str(), Testing::kNobodyUid + 1, group), 0);
    const std::string open = dir.MakeDirectory("Halcyra/Open");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::symlink((tree + "/Real").c_str(), (tree + "/RootsLink").c_str()), 0);
    ASSERT_EQ(Testing::RunAsSecondUser([&] {
                  return ::symlink(roots.c_str(), (setup + "/Logs").c_str()) == 0 &&
                         ::symlink(roots.c_str(), (setup + "/Up").c_str()) == 0;
              }),
              Testing::ChildResult::Passed);

    struct Case {
        const char* name;
        std::string path;
        std::string reached;  // empty: refused, for `why`
        const char* why;
    };
    const Case cases[] = {
        {"the user's link in the last place", setup + "/Logs", "", "the link "},
        {"the user's link on the way", setup + "/Up/Logs", "", "the link "},
        {"a folder anybody may change", open + "/Logs", "", "can be written by other users"},
        {"root's link", tree + "/RootsLink", tree + "/Real", ""},
        {"a folder of the user's", setup, setup, ""},
        {"a folder of another member's", others, others, ""},
        {"folders to make", setup + "/cv_beta/Logs", setup + "/cv_beta/Logs", ""},
    };
    Testing::ActingForUser elevated(Testing::kNobodyUid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        const int fd = Valdrex::File::OpenTreeFolder(c.path, &reason);
        if (c.reached.empty()) {
            EXPECT_LT(fd, 0);
            EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
        } else {
            ASSERT_GE(fd, 0) << reason;
            EXPECT_EQ(InodeOf(fd), InodeAt(c.reached));
            ::close(fd);
        }
        EXPECT_TRUE(std::filesystem::is_empty(roots));
    }
    // Made by root, in the kind of the shared tree it lies in.
    for (const std::string& made : {setup + "/cv_beta", setup + "/cv_beta/Logs"}) {
        struct stat st;
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, 0u) << made;
        EXPECT_EQ(st.st_gid, group) << made;
        EXPECT_EQ(st.st_mode & 07777, 02775u) << made;
    }
}

}  // namespace
