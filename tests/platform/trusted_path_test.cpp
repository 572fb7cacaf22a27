#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Platform {
namespace {

// A shared folder like the real one: root's, sticky and world-writable,
// where a second user plants what it likes.
class TrustedPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.MakeDirectory("Shared").c_str(), 01777), 0);
    }
    std::string Shared(const std::string& tail) const { return dir.At("Shared/" + tail); }

    Testing::TempDir dir;
};

TEST_F(TrustedPathTest, BundlesPlantedByAnotherUserAreRefusedOursAccepted) {
    const Testing::PlantedBundle theirs(Shared("Theirs/Agent.app"));
    ASSERT_EQ(Testing::RunAsSecondUser([&theirs] { return theirs.Plant(); }), Testing::ChildResult::Passed);
    const Testing::PlantedBundle ours(Shared("Ours/Agent.app"));
    ASSERT_TRUE(ours.Plant());

    std::string executable, reason;
    EXPECT_FALSE(CheckTrustedBundle(theirs.path, 0, &executable, &reason));
    EXPECT_NE(reason.find("belongs to another user (uid 65534)"), std::string::npos) << reason;
    EXPECT_TRUE(executable.empty());
    // The very bundle is the user's own when the run acts for that user.
    EXPECT_TRUE(CheckTrustedBundle(theirs.path, Testing::kNobodyUid, nullptr, &reason)) << reason;

    ASSERT_TRUE(CheckTrustedBundle(ours.path, 0, &executable, &reason)) << reason;
    EXPECT_EQ(executable, ours.executable);

    // Ours, but through a link to theirs, or with a folder others may change.
    ASSERT_EQ(::symlink(theirs.executable.c_str(), Shared("Ours/Agent.app/Contents/MacOS/Other").c_str()), 0);
    ASSERT_EQ(::unlink(ours.executable.c_str()), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    ASSERT_EQ(::unlink(Shared("Ours/Agent.app/Contents/MacOS/Other").c_str()), 0);
    ASSERT_TRUE(ours.Plant());
    ASSERT_EQ(::chmod(Shared("Ours/Agent.app/Contents").c_str(), 0777), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    EXPECT_NE(reason.find("can be written by other users"), std::string::npos) << reason;
    ASSERT_EQ(::chmod(Shared("Ours/Agent.app/Contents").c_str(), 0755), 0);
    // A program that may not be executed, or a bundle without one.
    ASSERT_EQ(::chmod(ours.executable.c_str(), 0644), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    ASSERT_EQ(::unlink(ours.executable.c_str()), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
}

// Every folder from the top down counts: a folder of ours below one that
// another user made first is not ours to use.
TEST_F(TrustedPathTest, FoldersBelowAForeignOneAreRefused) {
    const std::string first = Shared("Halcyra");
    ASSERT_EQ(Testing::RunAsSecondUser([&first] { return Testing::PlantFolders(first.c_str(), 0777); }),
              Testing::ChildResult::Passed);
    const std::string below = dir.MakeDirectory("Shared/Halcyra/Agent");  // made by root inside theirs
    std::string reason;
    EXPECT_FALSE(CheckTrustedFolder(below, 0, &reason));
    EXPECT_NE(reason.find(first), std::string::npos) << reason;

    const std::string ours = dir.MakeDirectory("Shared/Mine/Agent");
    EXPECT_TRUE(CheckTrustedFolder(ours, 0, &reason)) << reason;
    ASSERT_EQ(::chmod(Shared("Mine").c_str(), 0775), 0);  // shared through the group
    EXPECT_TRUE(CheckTrustedFolder(ours, 0, &reason)) << reason;
    ASSERT_EQ(::chmod(Shared("Mine").c_str(), 0757), 0);
    EXPECT_FALSE(CheckTrustedFolder(ours, 0, &reason));
    EXPECT_FALSE(CheckTrustedFolder(dir.At("missing"), 0, &reason));
    EXPECT_FALSE(CheckTrustedFolder(dir.Write("file", "x"), 0, &reason));
}

}  // namespace
}  // namespace Platform
