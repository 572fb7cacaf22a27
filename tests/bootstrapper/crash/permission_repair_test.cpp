#include "bootstrapper/crash/permission_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Streaming() { return true; }

// A tree whose file "inner/data.bin" has no permission at all, which the
// access test fails even for root (no execute bit).
class PermissionRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.MakeDirectory("tree/inner");
        data = dir.Write("tree/inner/data.bin", "x", 0);
        top = dir.Write("tree/top.bin", "x", 0);
    }
    void TearDown() override { Bootstrapper::SetPermissionStreamingQueries({}); }

    Testing::TempDir dir;
    std::string data, top;
};

TEST_F(PermissionRepairTest, DepthLimitsTheWalkUnlessADirectoryWasRepaired) {
    struct Case {
        int32_t depth;
        bool elevated;
        mode_t top;   // expected afterwards
        mode_t data;
    };
    const Case cases[] = {
        {0, false, 0, 0},            // only the accessible directory itself
        {1, false, 0775, 0},         // its entries, not theirs
        {-1, false, 0775, 0775},     // all of it
        {0, true, 0775, 0775},       // elevated: every directory is repaired, so all is visited
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(data.c_str(), 0), 0);
        ASSERT_EQ(::chmod(top.c_str(), 0), 0);
        EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), c.depth, c.elevated, {}))
            << c.depth << (c.elevated ? " elevated" : "");
        EXPECT_EQ(ModeOf(top), c.top) << c.depth << (c.elevated ? " elevated" : "");
        EXPECT_EQ(ModeOf(data), c.data) << c.depth << (c.elevated ? " elevated" : "");
    }
}

TEST_F(PermissionRepairTest, LinksAreNeitherRepairedNorEnteredAndNothingBecomesWorldWritable) {
    dir.MakeDirectory("outside");
    const std::string secret = dir.Write("outside/secret", "x", 0);
    ASSERT_EQ(::chmod(dir.At("outside").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.At("outside").c_str(), dir.At("tree/inner/link").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), dir.At("tree/file-link").c_str()), 0);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, true, {}));
    EXPECT_EQ(ModeOf(dir.At("outside")), 0700u);
    EXPECT_EQ(ModeOf(secret), 0u);
    for (const std::string& p : {dir.At("tree"), dir.At("tree/inner"), top, data})
        EXPECT_EQ(ModeOf(p) & S_IWOTH, 0u) << p;
}

TEST_F(PermissionRepairTest, FilteredAndManifestOnlyEntriesAreLeftAlone) {
    const std::string log = dir.Write("tree/Setup.LOG", "x", 0);
    const std::string store = dir.Write("tree/.DS_Store", "x", 0);
    const std::string lock = dir.Write("tree/part.lock", "x", 0);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, false, {}));
    EXPECT_EQ(ModeOf(log), 0u);
    EXPECT_EQ(ModeOf(store), 0u);
    EXPECT_EQ(ModeOf(lock), 0775u);  // not streaming: lock files are checked

    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0), 0);
    Bootstrapper::PermissionStreamingQueries queries;
    queries.isStreamingInitialized = Streaming;
    queries.isPhysicalFile = [](const char* path) { return std::string(path).find("top.bin") == std::string::npos; };
    Bootstrapper::SetPermissionStreamingQueries(queries);
    EXPECT_TRUE(Bootstrapper::DefaultPermissionFilter("part.LOCK"));
    EXPECT_FALSE(Bootstrapper::DefaultPermissionFilter("lockfile"));
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, false, {}));
    EXPECT_EQ(ModeOf(lock), 0u);
    EXPECT_EQ(ModeOf(top), 0u);  // only in the manifest
}

TEST_F(PermissionRepairTest, AFailedRepairIsReported) {
    // Nobody, root included, may change the mode of a process folder.
    EXPECT_FALSE(Bootstrapper::CheckAndRepairPermissions("/proc/1", 0, true, {}));
}

}  // namespace
