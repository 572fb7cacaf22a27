#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process/process.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace {

using namespace Valdrex::Process;

class RunningBundles : public ::testing::Test {
protected:
    void SetUp() override {
        Standins::BundleSpec spec;
        spec.name = "Qy" + std::to_string(getpid());  // unique among parallel tests
        spec.sleepMs = 20000;
        bundle_ = Standins::MakeBundle(dir_.path(), spec);
        // The tests compare paths as exact strings, so symbolic links in the temporary folder's
        // path are resolved first.
        bundlePath_ = std::filesystem::canonical(bundle_.path).string();
        LaunchOptions options;
        options.elevation = ELEVATION_NEVER;
        LaunchResult result;
        ASSERT_TRUE(Launch(bundle_.path.c_str(), options, &result));
        // Copied before the result is released, since TearDown and the tests still need it.
        pid_ = result.pid;
        ReleaseLaunchResult(&result);
    }
    void TearDown() override {
        // After a failed launch pid_ is still -1, and kill(-1, SIGKILL) would hit every process
        // this user may signal.
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

    Testing::TempDir dir_;
    Standins::Bundle bundle_;
    std::string bundlePath_;
    int32_t pid_ = -1;
};

TEST_F(RunningBundles, ForEachFindsTheStartedBundleByFileName) {
    using Found = std::vector<std::pair<std::string, int32_t>>;
    auto collect = [](const char* path, int32_t pid, void* data) {
        static_cast<Found*>(data)->emplace_back(path, pid);
    };
    const std::string fileName = "Qy" + std::to_string(getpid()) + ".app";
    std::string upper = fileName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string name;
        bool found;
    } cases[] = {
        {fileName, true},
        {upper, true},
        {fileName + "/Contents", true},  // the name may go on past the bundle's
        {fileName.substr(0, fileName.size() - 1), false},
    };
    for (const auto& c : cases) {
        Found found;
        EXPECT_TRUE(ForEachRunningBundle(c.name.c_str(), collect, &found));
        // Equality also demands a single report: a bundle listed twice would fail.
        EXPECT_EQ(found == (Found{{bundlePath_, pid_}}), c.found) << c.name;
        if (!c.found) {
            EXPECT_TRUE(found.empty()) << c.name;
        }
    }
    EXPECT_FALSE(ForEachRunningBundle(nullptr, collect, nullptr));
    EXPECT_FALSE(ForEachRunningBundle(fileName.c_str(), nullptr, nullptr));
}

TEST_F(RunningBundles, IsBundleRunningByNameAndByPath) {
    const std::string name = "qY" + std::to_string(getpid());
    // By name, a beginning in either case is enough: for pid 1234, "qY1" matches but "qY1234.apps"
    // does not. By path, the text must be the bundle's folder or lie below it, so one character
    // more or less fails.
    const struct {
        std::string text;
        bool byName;
        bool running;
    } cases[] = {
        {name.substr(0, 3), true, true},
        {name + ".APP", true, true},
        {name + ".apps", true, false},
        {bundlePath_, false, true},
        {bundlePath_ + "/Contents/Resources", false, true},
        {bundlePath_ + "x", false, false},
        {bundlePath_.substr(0, bundlePath_.size() - 1), false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBundleRunning(c.text.c_str(), c.byName), c.running) << c.text;
}

TEST_F(RunningBundles, ProcessFacts) {
    EXPECT_TRUE(Exists(pid_));
    char name[64];
    ASSERT_TRUE(GetName(pid_, name, sizeof name));
    // Linux keeps at most 15 characters of a process name.
    EXPECT_EQ(std::string(name), ("Qy" + std::to_string(getpid())).substr(0, 15));
    // Room for two letters and the terminator: a short buffer cuts the name, yet the call
    // succeeds.
    char small[3];
    ASSERT_TRUE(GetName(pid_, small, sizeof small));
    EXPECT_STREQ(small, "Qy");

    const Valdrex::Time::Timestamp started = GetStartTime(pid_);
    const Valdrex::Time::Timestamp now = Valdrex::Time::FromTimeT(std::time(nullptr));
    // std::time gives whole seconds, so a start within the current second can lie past now; the
    // upper bound allows one second for that.
    EXPECT_GT(started, now - 120 * Valdrex::Time::kNanosecondsPerSecond);
    EXPECT_LE(started, now + Valdrex::Time::kNanosecondsPerSecond);

    EXPECT_EQ(GetCurrentPid(), getpid());
    EXPECT_FALSE(Exists(-1));
    EXPECT_FALSE(GetName(-1, name, sizeof name));
    EXPECT_EQ(GetStartTime(-1), 0);
}

}  // namespace
