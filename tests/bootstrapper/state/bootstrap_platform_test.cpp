// The real system calls of the state machine: the single-instance count
// sees a running copy of the bundle and leaves this process out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bootstrapper/state/bootstrap_platform.h"
#include "core/process/process.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace {

TEST(SystemBootstrapPlatform, CountsOtherRunningCopiesOfTheBundle) {
    Testing::TempDir dir;
    Standins::BundleSpec spec;
    spec.name = "Instance" + std::to_string(getpid());
    spec.sleepMs = 20000;
    const Standins::Bundle bundle = Standins::MakeBundle(dir.path(), spec);
    Bootstrapper::SystemBootstrapPlatform platform;
    const std::string name = spec.name + ".app";

    int32_t count = -1;
    ASSERT_TRUE(platform.CountOtherInstances(name, &count));
    EXPECT_EQ(count, 0);

    Valdrex::Process::LaunchOptions options;
    options.elevation = Valdrex::Process::ELEVATION_NEVER;
    Valdrex::Process::LaunchResult result;
    ASSERT_TRUE(Valdrex::Process::Launch(bundle.path.c_str(), options, &result));
    const int32_t pid = result.pid.load();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && count == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(platform.CountOtherInstances(name, &count));
    }
    kill(pid, SIGKILL);
    Valdrex::Process::ReleaseLaunchResult(&result);
    EXPECT_EQ(count, 1);
}

TEST(SystemBootstrapPlatform, SamePathAndBundleBuild) {
    Testing::TempDir dir;
    Standins::BundleSpec spec;
    spec.name = "Versioned";
    spec.version = "1.10.2.2301";
    const Standins::Bundle bundle = Standins::MakeBundle(dir.path(), spec);
    Bootstrapper::SystemBootstrapPlatform platform;
    EXPECT_TRUE(platform.IsSamePath(bundle.path, dir.path() + "/./Versioned.app"));
    EXPECT_FALSE(platform.IsSamePath(bundle.path, dir.path()));
    EXPECT_FALSE(platform.IsSamePath(bundle.path, dir.path() + "/missing"));
    EXPECT_EQ(platform.GetAppBundleBuild(dir.path() + "/missing.app"), -1);
    EXPECT_GE(platform.GetAppBundleBuild(bundle.path), 0);
    EXPECT_TRUE(platform.CheckAndRepairPermissions(dir.path(), -1, false));  // our own fresh tree is fine
}

// A restart from a run as root for root keeps root's rights, so it starts
// only a program that root alone can change: not one a user planted, nor one a member of the sharing group rewrote, nor one
// whose bundle holds a file the group may change.
TEST(SystemBootstrapPlatform, ARestartWithRootsRightsStartsOnlyWhatRootAloneCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant programs as other users";
    namespace fs = std::filesystem;
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.MakeDirectory("Shared").c_str(), 01777), 0);
    const std::string record = dir.At("Shared/ran-as");
    const std::string script = Testing::UidRecordingScript(record);
    Bootstrapper::SystemBootstrapPlatform platform;
    auto restart = [&platform](const std::string& path, bool actingForNobody) {
        if (!actingForNobody) return platform.Launch(path, {"--spawned"}, false);
        Testing::ActingForUser acting(Testing::kNobodyUid);
        return platform.Launch(path, {"--spawned"}, false);
    };

    const Testing::PlantedBundle download(dir.At("Shared/Downloads/Setup.app"), script);
    ASSERT_EQ(Testing::RunAsSecondUser([&download] { return download.Plant(); }), Testing::ChildResult::Passed);

    const gid_t group = Testing::FreeGroupId();
    const Testing::PlantedBundle installed(dir.At("Halcyra/Setup.app"));
    ASSERT_TRUE(installed.Plant());
    const std::string info = dir.Write("Halcyra/Setup.app/Contents/Info.plist", "<plist><dict/></plist>");
    const std::vector<std::string> tree = {dir.At("Halcyra"), installed.path, installed.path + "/Contents",
                                           installed.macos, installed.executable, info};
    for (const std::string& path : tree) {
        ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    }
    ASSERT_EQ(Testing::RunAsGroupMember([&] { return Testing::RewriteFile(installed.executable.c_str(), script.c_str()); },
                                        group, 4243, group),
              Testing::ChildResult::Passed);

    EXPECT_FALSE(restart(download.path, false));
    EXPECT_FALSE(restart(download.executable, false));
    EXPECT_FALSE(restart(installed.path, false));
    // Only root may change the program now, but the group still its settings.
    for (const std::string& path : tree) ASSERT_EQ(::chmod(path.c_str(), path == info ? 0664 : 0755), 0);
    EXPECT_FALSE(restart(installed.path, false));
    EXPECT_FALSE(fs::exists(record));
    // A run for a user restarts as that user: root's rights stay behind.
    ASSERT_TRUE(restart(installed.path, true));
    EXPECT_EQ(Testing::WaitForRecord(record), std::to_string(Testing::kNobodyUid) + "\n");
    fs::remove(record);

    ASSERT_EQ(::chmod(info.c_str(), 0644), 0);
    ASSERT_TRUE(restart(installed.path, false));
    EXPECT_EQ(Testing::WaitForRecord(record), "0\n");
}

// The newer setup that a run with root's rights extracted into the tree its
// group shares becomes root's alone before the restart starts it: the
// folders on the way become root's (the acting user's first copy made some
// of them) and turn sticky (the group may still add to them, never move
// root's entries), the program's tree loses group write, and a tree holding
// what a group member put there, or a folder of another user, is refused.
TEST(SystemBootstrapPlatform, ARestartIntoTheSharedTreeKeepsTheNewerSetupForRootFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to share a tree with a throwaway group";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string record = dir.At("ran-as");
    const gid_t group = Testing::FreeGroupId();
    const std::string platformFolder = dir.MakeDirectory("Halcyra");
    dir.MakeDirectory("Halcyra/Setup");
    const Testing::PlantedBundle newer(dir.At("Halcyra/Setup/cv_beta/Setup.app"), Testing::UidRecordingScript(record));
    ASSERT_TRUE(newer.Plant());
    const std::vector<std::string> tree = {platformFolder,   dir.At("Halcyra/Setup"), dir.At("Halcyra/Setup/cv_beta"),
                                           newer.path,       newer.path + "/Contents", newer.macos,
                                           newer.executable};
    for (const std::string& path : tree) {
        ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    }
    Bootstrapper::SystemBootstrapPlatform platform;
    // A run as root keeps root's rights into the restart.
    auto restart = [&platform](const std::string& path) { return platform.Launch(path, {"--spawned"}, false); };
    const std::string cv = dir.At("Halcyra/Setup/cv_beta");
    ASSERT_EQ(::chown(cv.c_str(), Testing::kNobodyUid, group), 0);  // made by the user's first copy
    EXPECT_FALSE(restart(newer.path));  // the user and the group could still change it

    {
        Testing::ActingForUser acting(Testing::kNobodyUid);
        ASSERT_TRUE(platform.KeepForRootRestart(platformFolder, newer.path));
    }
    struct stat info;
    for (const std::string& path : tree) {
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        const bool onTheWay = path.size() < newer.path.size();
        EXPECT_EQ(info.st_mode & 07777, onTheWay ? 01775u : 0755u) << path;
        EXPECT_EQ(info.st_uid, 0u) << path;
        EXPECT_EQ(info.st_gid, group) << path;
    }
    const std::string shared = dir.At("Halcyra/Setup/added-by-the-group");
    EXPECT_EQ(Testing::RunAsGroupMember([&] { return ::rename(cv.c_str(), (cv + ".moved").c_str()) != 0; }, group,
                                        4243, group),
              Testing::ChildResult::Passed);
    EXPECT_EQ(Testing::RunAsGroupMember([&] { return ::mkdir(shared.c_str(), 0775) == 0; }, group, 4243, group),
              Testing::ChildResult::Passed);
    ASSERT_TRUE(restart(newer.path));
    EXPECT_EQ(Testing::WaitForRecord(record), "0\n");

    // What a group member put into the program's tree is never kept for root.
    for (const std::string& path : {newer.path, newer.path + "/Contents"}) ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    const std::string planted = newer.path + "/Contents/Frameworks";
    ASSERT_EQ(Testing::RunAsGroupMember([&] { return ::mkdir(planted.c_str(), 0755) == 0; }, group, 4243, group),
              Testing::ChildResult::Passed);
    EXPECT_FALSE(platform.KeepForRootRestart(platformFolder, newer.path));
    EXPECT_FALSE(restart(newer.path));
    EXPECT_FALSE(platform.KeepForRootRestart(platformFolder, dir.At("elsewhere/Setup.app")));
    // A folder of anybody but the user the run acts for is never taken over.
    ASSERT_EQ(::rmdir(planted.c_str()), 0);
    ASSERT_EQ(::chown(cv.c_str(), 4243, group), 0);
    Testing::ActingForUser acting(Testing::kNobodyUid);
    EXPECT_FALSE(platform.KeepForRootRestart(platformFolder, newer.path));
    ASSERT_EQ(::stat(cv.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4243u);
}

}  // namespace
