// The real system calls of the state machine: the single-instance count
// sees a running copy of the bundle and leaves this process out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bootstrapper/state/bootstrap_platform.h"
#include "core/process/process.h"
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

}  // namespace
