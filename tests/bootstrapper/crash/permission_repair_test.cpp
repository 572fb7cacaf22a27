#include "bootstrapper/crash/permission_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/trusted_path.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/run_as_user.h"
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
    // Data files: read and write asked, never execute. A run as root keeps
    // the tree root's whatever its access, so it visits all of it.
    const bool root = ::geteuid() == 0;
    const mode_t repaired = root ? 0644 : 0664;
    const Case cases[] = {
        {0, false, root ? repaired : 0, root ? repaired : 0},  // only the accessible directory itself
        {1, false, repaired, root ? repaired : 0},              // its entries, not theirs
        {-1, false, repaired, repaired},                        // all of it
        {0, true, repaired, repaired},  // elevated: every directory is repaired, so all is visited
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
    // A run with administrator rights keeps every entry of the tree to its
    // kind, the filtered ones too; only the others skip them.
    const bool root = ::geteuid() == 0;
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, root, {}));
    EXPECT_EQ(ModeOf(log), root ? 0644u : 0u);
    EXPECT_EQ(ModeOf(store), root ? 0644u : 0u);
    EXPECT_EQ(ModeOf(lock), root ? 0644u : 0664u);  // not streaming: lock files are checked

    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0), 0);
    Bootstrapper::PermissionStreamingQueries queries;
    queries.isStreamingInitialized = Streaming;
    queries.isPhysicalFile = [](const char* path) { return std::string(path).find("top.bin") == std::string::npos; };
    Bootstrapper::SetPermissionStreamingQueries(queries);
    EXPECT_TRUE(Bootstrapper::DefaultPermissionFilter("part.LOCK"));
    EXPECT_FALSE(Bootstrapper::DefaultPermissionFilter("lockfile"));
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, false, {}));
    EXPECT_EQ(ModeOf(lock), root ? 0644u : 0u);
    EXPECT_EQ(ModeOf(top), 0u);  // only in the manifest
}

TEST_F(PermissionRepairTest, AFailedRepairIsReported) {
    // Nobody, root included, may change the mode of a process folder.
    EXPECT_FALSE(Bootstrapper::CheckAndRepairPermissions("/proc/1", 0, true, {}));
}

namespace second_user {

// The other side of the race: a second user swaps an entry of its own
// folder inside the tree with a link that leads out of the tree, as fast as
// it can, while the elevated repair walks the tree.
struct Swapper {
    std::string folder;
    bool operator()() const {
        const int dirfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return false;
        for (;;) {
            ::renameat2(dirfd, "file", dirfd, "filelink", RENAME_EXCHANGE);
            ::renameat2(dirfd, "dir", dirfd, "dirlink", RENAME_EXCHANGE);
        }
    }
};

// The race of the folder above: the second user swaps its own folder in
// the shared folder with its own link to a folder of root's, as fast as it
// can, while the elevated repair checks a path through that folder.
struct FolderSwapper {
    std::string shared;
    bool operator()() const {
        const int dirfd = ::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return false;
        for (;;) ::renameat2(dirfd, "mine", dirfd, "minelink", RENAME_EXCHANGE);
    }
};

}  // namespace second_user

// A run with root's rights acting for a user repairs a path below the
// user's own folder while the user keeps swapping that folder with a link
// to a folder of root's: over many checks, root's folder and its private
// file keep their modes (the folder above is reached by descriptor from
// "/", and no link of the user is followed).
TEST(PermissionRepairRace, AFolderAboveSwappedForALinkIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapping side as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.MakeDirectory("Shared");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string roots = dir.MakeDirectory("roots/private");
    const std::string secret = dir.Write("roots/private/secret", "root's", 0600);
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    const std::string mine = dir.MakeDirectory("Shared/mine/private");
    dir.Write("Shared/mine/private/data", "theirs", 0600);
    ASSERT_EQ(::symlink(dir.At("roots").c_str(), dir.At("Shared/minelink").c_str()), 0);
    for (const char* entry : {"mine", "mine/private", "mine/private/data", "minelink"}) {
        ASSERT_EQ(::lchown(dir.At(std::string("Shared/") + entry).c_str(), Testing::kNobodyUid, Testing::kNobodyGid),
                  0)
            << entry;
    }
    Testing::SecondUserProcess swapper(second_user::FolderSwapper{shared});
    ASSERT_TRUE(swapper.Started());
    {
        Testing::ActingForUser elevated(Testing::kNobodyUid);
        for (int check = 0; check < 1000; ++check) {
            Bootstrapper::CheckAndRepairPermissions(shared + "/mine/private", -1, true, {});
            ASSERT_EQ(ModeOf(roots), 0700u) << "after " << check << " checks";
            ASSERT_EQ(ModeOf(secret), 0600u) << "after " << check << " checks";
        }
    }
    EXPECT_TRUE(swapper.Stop()) << "the swapping side ended early";
}

// An elevated repair runs as root over a tree in which another user keeps
// swapping a file and a folder of its own with links to root's private
// file and folder beside the tree: over hundreds of checks, nothing outside
// the tree changes, and nothing inside becomes writable by others.
TEST(PermissionRepairRace, ASwappedInLinkIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapping side as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the second user reaches the tree
    const std::string outside = dir.Write("outside", "root's", 0600);
    dir.MakeDirectory("secret");
    ASSERT_EQ(::chmod(dir.At("secret").c_str(), 0700), 0);
    const std::string inner = dir.Write("secret/inner", "root's", 0600);
    const std::string play = dir.MakeDirectory("tree/play");
    ASSERT_EQ(::chmod(dir.At("tree").c_str(), 0755), 0);
    dir.Write("tree/play/file", "theirs", 0600);
    dir.MakeDirectory("tree/play/dir");
    ASSERT_EQ(::symlink(outside.c_str(), (play + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink(dir.At("secret").c_str(), (play + "/dirlink").c_str()), 0);
    for (const char* entry : {"", "/file", "/dir", "/filelink", "/dirlink"}) {
        ASSERT_EQ(::lchown((play + entry).c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0) << entry;
    }

    Testing::SecondUserProcess swapper(second_user::Swapper{play});
    ASSERT_TRUE(swapper.Started());
    for (int check = 0; check < 400; ++check) {
        // Each round starts narrow again, so that every round repairs the
        // whole tree (the second user may still pass through).
        ::chmod(dir.At("tree").c_str(), 0711);
        Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, true, {});
        ASSERT_EQ(ModeOf(outside), 0600u) << "after " << check << " checks";
        ASSERT_EQ(ModeOf(dir.At("secret")), 0700u) << "after " << check << " checks";
        ASSERT_EQ(ModeOf(inner), 0600u) << "after " << check << " checks";
    }
    EXPECT_TRUE(swapper.Stop()) << "the swapping side ended early";
    EXPECT_EQ(ModeOf(dir.At("tree")), 0755u);
}

// A tree that another user owns, or that a folder above it lets others
// change, is neither repaired nor walked.
TEST(PermissionRepairTrust, AForeignTreeIsRefusedUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the tree to another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string theirs = dir.MakeDirectory("theirs");
    const std::string data = dir.Write("theirs/data", "x", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    EXPECT_FALSE(Bootstrapper::CheckAndRepairPermissions(theirs, -1, true, {}));
    EXPECT_EQ(ModeOf(theirs), 0700u);
    EXPECT_EQ(ModeOf(data), 0600u);

    const std::string open = dir.MakeDirectory("open");
    const std::string mine = dir.MakeDirectory("open/mine");
    const std::string file = dir.Write("open/mine/data", "x", 0600);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    EXPECT_FALSE(Bootstrapper::CheckAndRepairPermissions(mine, -1, true, {}));
    EXPECT_EQ(ModeOf(file), 0600u);
    // Sticky, like the shared folder: what is ours below it is trusted.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(mine, -1, true, {}));
    EXPECT_EQ(ModeOf(file), 0644u);
}

// A volume mounted inside the tree is not the tree's: the repair neither
// enters nor changes it.
TEST(PermissionRepairRules, AnotherFileSystemInsideTheTreeIsLeftAlone) {
    if (!Testing::InOwnMountNamespace()) {
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    Testing::TempDir dir;
    dir.MakeDirectory("tree");
    Testing::SmallVolume volume(dir.At("tree/volume"), 1 << 20);
    ASSERT_TRUE(volume.Mounted());
    const std::string inside = dir.Write("tree/volume/data", "x", 0600);
    ASSERT_EQ(::chmod(dir.At("tree/volume").c_str(), 0700), 0);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("tree"), -1, true, {}));
    EXPECT_EQ(ModeOf(dir.At("tree")), 0755u);
    EXPECT_EQ(ModeOf(dir.At("tree/volume")), 0700u);
    EXPECT_EQ(ModeOf(inside), 0600u);
}

// Root's run for itself: the repaired tree is one root may start programs
// from (root's alone, data not executable), run after run, and a bundle
// holding what someone else could have changed is removed, to be installed
// again. For a user it acts for, the tree becomes shared through the group
// (the user's top given to root), all but root's private file that the
// user linked into their own folder.
TEST(PermissionRepairRules, TheRepairedTreeIsOneTheTrustRulesAccept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act for root and for another user";
    constexpr uid_t kUser = 4242;
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string agent = dir.MakeDirectory("Halcyra/Agent/Agent.app/Contents/MacOS");
    const std::string program = dir.Write("Halcyra/Agent/Agent.app/Contents/MacOS/Agent", "#!/bin/sh\n", 0755);
    const std::string plist = dir.Write("Halcyra/Agent/Agent.app/Contents/Info.plist", "<plist/>", 0600);
    const std::string data = dir.Write("Halcyra/Agent/Agent.dat", "1", 0660);
    const std::string tool = dir.Write("Halcyra/Agent/tool", "#!/bin/sh\n", 0775);
    for (int run = 0; run < 3; ++run) {
        EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("Halcyra"), -1, false, {}));
        std::string reason;
        EXPECT_TRUE(Platform::CheckRootOnlyProgram(dir.At("Halcyra/Agent/Agent.app"), nullptr, &reason))
            << "run " << run << ": " << reason;
        EXPECT_EQ(ModeOf(agent), 0755u);
        EXPECT_EQ(ModeOf(program), 0755u);
        EXPECT_EQ(ModeOf(plist), 0644u);
        EXPECT_EQ(ModeOf(data), 0644u);
        EXPECT_FALSE(Testing::TempDir::Exists(tool)) << "a program the group could change is kept";
    }
    ASSERT_EQ(::chown(plist.c_str(), kUser, kUser), 0);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("Halcyra"), -1, false, {}));
    EXPECT_FALSE(Testing::TempDir::Exists(dir.At("Halcyra/Agent/Agent.app")));
    EXPECT_EQ(ModeOf(data), 0644u);

    const std::string secret = dir.Write("secret", "root's", 0600);
    const std::string mine = dir.MakeDirectory("Shared/Halcyra");
    ASSERT_EQ(::chmod(dir.At("Shared").c_str(), 01777), 0);
    const std::string rootsData = dir.Write("Shared/Halcyra/Agent.dat", "1", 0600);
    const std::string users = dir.Write("Shared/Halcyra/notes", "x", 0600);
    ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::link(secret.c_str(), (mine + "/linked").c_str()), 0);
    ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
    Testing::ActingForUser elevated(kUser);
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(mine, -1, true, {}));
    EXPECT_EQ(ModeOf(secret), 0600u);
    EXPECT_EQ(ModeOf(users), 0664u);
    EXPECT_EQ(ModeOf(mine), 02775u);
    EXPECT_EQ(ModeOf(rootsData), 0664u);
    struct stat st;
    ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the user's top is not root's";
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kUser));
    ASSERT_EQ(::lstat(rootsData.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kUser));
}

// Root's run takes its tree back: the links a member of the group left at
// "Logs" and "Agent" to root's own folders go (root's own link stays), and
// so does another user's socket, each removal logged; the road goes on. A
// second run finds nothing to change and logs no change.
TEST(PermissionRepairTakeBack, ForeignLinksAndSocketsGoAndEachRemovalIsLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant the links as another user's";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string roots = dir.MakeDirectory("roots-own");
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    const std::string tree = dir.MakeDirectory("Halcyra/Setup/cv_beta");
    const std::string logs = dir.At("Halcyra/Setup/cv_beta/Logs");
    const std::string agent = dir.At("Halcyra/Agent");
    const std::string kept = dir.At("Halcyra/Setup/roots-link");
    for (const std::string& link : {logs, agent, kept}) ASSERT_EQ(::symlink(roots.c_str(), link.c_str()), 0);
    for (const std::string& link : {logs, agent})
        ASSERT_EQ(::lchown(link.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string pipe = dir.At("Halcyra/Agent.pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::chown(pipe.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    {
        BootstrapperTesting::LogCapture log;
        EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("Halcyra"), -1, false, {}));
        for (const std::string& gone : {logs, agent, pipe}) {
            struct stat st;
            EXPECT_NE(::lstat(gone.c_str(), &st), 0) << gone;
        }
        EXPECT_TRUE(log.Has("Removed the link '" + logs + "', which is not root's")) << ::testing::PrintToString(log.Messages());
        EXPECT_TRUE(log.Has("Removed the link '" + agent + "', which is not root's"));
        EXPECT_TRUE(log.Has("Removed '" + pipe + "', another user's"));
    }
    struct stat st;
    EXPECT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(ModeOf(roots), 0700u);
    BootstrapperTesting::LogCapture again;
    EXPECT_TRUE(Bootstrapper::CheckAndRepairPermissions(dir.At("Halcyra"), -1, false, {}));
    for (const std::string& message : again.Messages()) {
        EXPECT_EQ(message.find("Removed"), std::string::npos) << message;
        EXPECT_EQ(message.find("repaired"), std::string::npos) << message;
    }
}

}  // namespace
