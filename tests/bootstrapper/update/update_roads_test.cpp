// The update roads from end to end: the program's "Bootstrapper" thread
// with the real update handler, a scripted controller and agent, the
// patch-service and content-server stand-ins, and packages written with
// the archive writer and signed with the stand-in key.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/update/update_handler.h"
#include "streaming/api/streaming_api.h"
#include "tests/bootstrapper/state/state_machine_fixture.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/streaming/streaming_road.h"
#include "tests/support/own_mount_namespace.h"
#include "streaming/partial/partial_file.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "tools/standins/bundle.h"
#include "tools/standins/patch_service.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Standins::ContentFault;
using Standins::ContentServer;

// Every regular file below `folder`, named as an archive names it.
UpdateTest::PackageFiles FolderFiles(const std::string& folder) {
    UpdateTest::PackageFiles files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::string name = fs::path(entry.path()).lexically_relative(folder).string();
        std::replace(name.begin(), name.end(), '/', '\\');
        files.emplace_back(name, Testing::TempDir::Read(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

class UpdateRoads : public StreamingTest::RoadTest, public BootstrapperTesting::StateMachineRig {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        Valdrex::RunControl::SetQuitFlag(&controller_.quit);
        updaterFactory = [this](const boost::shared_ptr<Bootstrapper::Locator>& locator) {
            locator->SetPatchUrl(patch_.Url(), true);
            Bootstrapper::PatchQueryHooks hooks;
            hooks.timeoutMs = 2000;
            handler_ = std::make_unique<Bootstrapper::UpdateHandler>(&controller_, locator, &analytics_, hooks);
            return handler_.get();
        };
    }
    void TearDown() override {
        owner_.reset();
        handler_.reset();
        Valdrex::RunControl::SetQuitFlag(nullptr);
        RoadTest::TearDown();
    }

    // Packs `folder`, signs the package (unless `sign` is false) and
    // publishes it as `packagePath` below `base`, the streaming base;
    // answers the manifest URL.
    std::string PublishFolder(const std::string& folder, const std::string& packagePath, const std::string& base,
                              bool sign = true) {
        const std::string bytes = UpdateTest::WritePackage(dirs_.At("built.vlq"), FolderFiles(folder), sign);
        const std::string relative =
            fs::path(packagePath).lexically_relative(base).string();
        EXPECT_EQ(relative.rfind("..", 0), std::string::npos) << relative;
        return server_.BaseUrl() + Publish(relative, bytes, {server_.BaseUrl()});
    }
    // An agent bundle published as the agent package.
    std::string PublishAgent(bool sign = true) {
        Standins::BundleSpec spec;
        spec.name = "Agent";
        spec.version = "2.0.0.4100";
        Standins::MakeBundle(dirs_.MakeDirectory("agent-src"), spec);
        // The agent folder is its download's base.
        return PublishFolder(dirs_.At("agent-src"), locator_->GetAgentArchivePath(), locator_->GetAgentDirectory(),
                             sign);
    }
    // Stops the machine when it reaches `state`.
    void QuitAt(const std::string& state) {
        analytics_.onState = [this, state](const std::string& name) {
            if (name == state) controller_.quit = true;
        };
    }
    bool NothingHalfMoved(const std::string& folder) const {
        if (!fs::exists(folder)) return true;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".temp" || ext == ".trash") return false;
        }
        return true;
    }

    UpdateTest::StandinKeySetting key_;
    Testing::TempDir dirs_;
    ContentServer server_{content.path()};
    Standins::PatchService patch_;
    std::unique_ptr<Bootstrapper::UpdateHandler> handler_;
};

TEST_F(UpdateRoads, SelfUpdateStreamsAuthenticatesExtractsAndRestartsTheNewerSetup) {
    platform_.realLaunch = true;
    MakeProgram({"--session=4242"});
    Standins::BundleSpec spec;
    spec.name = "Cardhaven Setup";
    spec.version = "1.10.2.2300";
    const Standins::Bundle built = Standins::MakeBundle(dirs_.MakeDirectory("setup-src"), spec);
    const std::string manifest = PublishFolder(dirs_.At("setup-src"), locator_->GetSetupArchivePath(),
                                               locator_->GetPlatformDirectory());
    patch_.SetRecord("VCVR", "Mac", {manifest, "", "", "2300"});

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "");
    EXPECT_EQ(bootstrap_->GetRestartReason(), Bootstrapper::RESTART_RUN_SETUP);
    const std::string installed = locator_->GetSetupAppPath();
    EXPECT_EQ(Testing::TempDir::Read(installed + "/Contents/Info.plist"),
              Testing::TempDir::Read(built.path + "/Contents/Info.plist"));
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetSetupArchivePath()));
    EXPECT_TRUE(NothingHalfMoved(locator_->GetProductDataDirectory()));
    ASSERT_EQ(analytics_.selfPatches.size(), 1u);
    EXPECT_EQ(analytics_.selfPatches[0].first, manifest);

    std::vector<Standins::RecordedRun> runs;
    for (int i = 0; i < 500 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runs = built.Runs();
    }
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> argv = runs[0].argv;
    std::sort(argv.begin() + 1, argv.end());
    const std::vector<std::string> expected = {installed + "/Contents/MacOS/Cardhaven Setup",
                                               "--processpath=\"" + App() + "\"", "--session=\"4242\""};
    EXPECT_EQ(argv, expected);
}

// The patch service announces a newer setup, but the signed package holds
// an older build: it is extracted as any signed package, but the run never
// restarts into it, says so, and goes on with itself.
TEST_F(UpdateRoads, ASetupPackageOlderThanAnnouncedIsNeverRestartedInto) {
    platform_.realLaunch = true;
    platform_.bundleBuild = 2200;  // what the restart reads of the installed bundle
    BootstrapperTesting::LogCapture log;
    MakeProgram({"--session=4242"});
    Standins::BundleSpec spec;
    spec.name = "Cardhaven Setup";
    spec.version = "1.10.2.2200";
    const Standins::Bundle older = Standins::MakeBundle(dirs_.MakeDirectory("setup-src"), spec);
    const std::string manifest = PublishFolder(dirs_.At("setup-src"), locator_->GetSetupArchivePath(),
                                               locator_->GetPlatformDirectory());
    patch_.SetRecord("VCVR", "Mac", {manifest, "", "", "2300"});
    QuitAt("STATE_EXTRACT_AGENT");

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "");
    EXPECT_EQ(Testing::TempDir::Read(locator_->GetSetupAppPath() + "/Contents/Info.plist"),
              Testing::TempDir::Read(older.path + "/Contents/Info.plist"));
    EXPECT_TRUE(platform_.launches.empty());
    EXPECT_TRUE(older.Runs().empty());
    EXPECT_EQ(analytics_.states.back(), "STATE_EXTRACT_AGENT");
    EXPECT_TRUE(log.Holds("The setup package installed build 2200, not newer than this build 2254"));
}

// The user who started an elevated run names a manifest of a signed
// setup, with a build to match: the elevated run asks the patch service of
// its settings all the same, never fetches the user's manifest, and
// installs and restarts into nothing the service did not announce.
TEST_F(UpdateRoads, AnElevatedRunAsksThePatchServiceWhateverItsCommandLineNames) {
    platform_.realLaunch = true;
    Standins::BundleSpec spec;
    spec.name = "Cardhaven Setup";
    spec.version = "1.10.2.2300";
    const Standins::Bundle chosen = Standins::MakeBundle(dirs_.MakeDirectory("setup-src"), spec);
    BootstrapperTesting::LogCapture log;
    // Published where the run's own setup package would be.
    Bootstrapper::Locator places(Bootstrapper::LocatorEnvironment{App(), dir_.MakeDirectory("Shared"), nullptr});
    const std::string manifest = PublishFolder(dirs_.At("setup-src"), places.GetSetupArchivePath(),
                                               places.GetPlatformDirectory());
    // The service knows of no newer setup.
    patch_.SetRecord("VCVR", "Mac", {"", "", "", "2254"});
    QuitAt("STATE_EXTRACT_AGENT");
    // The option as the user would give it: the manifest's URL, with a login.
    ASSERT_EQ(manifest.rfind("http://", 0), 0u);
    const std::string given = "http://user:secret@" + manifest.substr(7);
    MakeProgram({"--elevated", "--session=4242", "--mfilurl=" + given, "--latestversion=2300", "--forceupdate"});

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "");
    EXPECT_EQ(patch_.Requests().size(), 1u) << "the patch service was not asked";
    EXPECT_EQ(server_.Requests().size(), 0u) << "the user's manifest was fetched";
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetSetupAppPath()));
    EXPECT_TRUE(platform_.launches.empty());
    EXPECT_TRUE(chosen.Runs().empty());
    EXPECT_TRUE(log.Holds("Ignored the command-line option --mfilurl"));
    EXPECT_TRUE(log.Holds("Ignored the command-line option --latestversion=2300"));
    EXPECT_TRUE(log.Holds("Ignored the command-line option --forceupdate"));
    for (const std::string& line : log.Messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(UpdateRoads, AMissingAgentIsStreamedAuthenticatedAndExtracted) {
    MakeProgram({});
    patch_.SetRecord("VCVR", "Mac", {"", "", "", "2254"});
    patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", PublishAgent()});
    QuitAt("STATE_START_AGENT");

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "");
    const std::string agentDir = locator_->GetAgentDirectory();
    EXPECT_EQ(Testing::TempDir::Read(agentDir + "/Agent.app/Contents/Info.plist"),
              Testing::TempDir::Read(dirs_.At("agent-src/Agent.app/Contents/Info.plist")));
    const fs::perms mode = fs::status(agentDir + "/Agent.app/Contents/MacOS/Agent").permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(mode & fs::perms::others_write, fs::perms::none);
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetAgentArchivePath()));
    EXPECT_TRUE(NothingHalfMoved(agentDir));
    EXPECT_EQ(patch_.Requests().size(), 1u) << "the patch service is asked once";
    // The bar never moves back, and the download fills its own zone by the
    // bytes that came before the extraction takes the agent's.
    std::vector<std::pair<Bootstrapper::ProgressZone, float>> progress;
    {
        std::lock_guard<std::mutex> hold(controller_.mutex);
        progress = controller_.progress;
    }
    float bar = 0.0f;
    size_t downloadSteps = 0;
    for (const auto& [zone, fraction] : progress) {
        const float start = Bootstrapper::GetZoneStart(zone);
        const float overall = start + (Bootstrapper::GetZoneStart(zone + 1) - start) * fraction;
        EXPECT_GE(overall, bar) << Bootstrapper::GetProgressZoneName(zone) << " " << fraction;
        bar = std::max(bar, overall);
        downloadSteps += zone == Bootstrapper::ZONE_DOWNLOADSETUP;
    }
    EXPECT_GE(downloadSteps, 2u) << "the download did not fill its zone step by step";
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), std::make_pair(Bootstrapper::ZONE_DOWNLOADSETUP, 1.0f)) !=
                progress.end());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(Bootstrapper::ZONE_EXTRACTAGENT, 1.0f));
    EXPECT_EQ(analytics_.installs,
              (std::vector<std::pair<std::string, std::string>>{{"install-agent", "/install/agent/"}}));
}

TEST_F(UpdateRoads, AnAgentPackageThatFailsAuthenticationEndsOnTheDamagedDownloadError) {
    // Nothing is extracted, so no agent comes up and none names a user.
    agent_.userId = "";
    MakeProgram({});
    patch_.SetRecord("VCVR", "Mac", {"", "", "", "2254"});
    const std::string manifest = PublishAgent(false);
    patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", manifest});

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(Bootstrapper::kDamagedPackageCode));
    // No agent is started from a package that never authenticated.
    EXPECT_EQ(analytics_.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT"}));
    EXPECT_EQ(analytics_.installs.size(), 1u);
    // The install's three attempts, a pause before each retry.
    EXPECT_EQ(server_.RequestCount("/" + manifest.substr(server_.BaseUrl().size())), 3u);
    const std::vector<uint32_t> sleeps = Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Bootstrapper::kDamagedRetryPauseMs), 2);
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetAgentDirectory() + "/Agent.app"));
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetAgentArchivePath()));
    for (const std::string& entry : journal_.Entries()) EXPECT_NE(entry.rfind("StartAgent", 0), 0u) << entry;
    EXPECT_EQ(journal_.Count("UpdateAgent"), 0u);
}

TEST_F(UpdateRoads, QuittingDuringTheDownloadEndsPromptlyWithNothingHalfMoved) {
    MakeProgram({});
    patch_.SetRecord("VCVR", "Mac", {"", "", "", "2254"});
    patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", PublishAgent()});
    server_.SetDrip(256, std::chrono::milliseconds(50));
    server_.SetFaultForAll(ContentFault::SlowDrip);

    const auto start = std::chrono::steady_clock::now();
    owner_->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    controller_.quit = true;
    WaitForProgram();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(server_.Requests().empty()) << "the quit came during the download";
    const std::string agentDir = locator_->GetAgentDirectory();
    EXPECT_FALSE(Testing::TempDir::Exists(agentDir + "/Agent.app"));
    EXPECT_TRUE(Testing::TempDir::Exists(locator_->GetAgentArchivePath())) << "kept for the next run to resume";
    EXPECT_TRUE(NothingHalfMoved(agentDir));
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
}

// A manifest that claims more than the agent's volume holds: the road ends
// on the full-disk error at once, without the partial file's retries, and
// the volume is as free as before.
TEST_F(UpdateRoads, AnAgentPackageLargerThanItsVolumeEndsOnTheFullDiskErrorAtOnce) {
    if (!Testing::InOwnMountNamespace()) {
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    agent_.userId = "";
    MakeProgram({});
    const std::string agentDir = locator_->GetAgentDirectory();
    fs::create_directories(agentDir);
    Testing::SmallVolume volume(agentDir, 1 << 20);
    ASSERT_TRUE(volume.Mounted());
    patch_.SetRecord("VCVR", "Mac", {"", "", "", "2254"});
    const std::string manifest = PublishAgent();
    // The package's entry claims a gibibyte; the manifest is named after
    // its digest, so the changed one gets its own name.
    const std::string published = manifest.substr(server_.BaseUrl().size());
    std::string text = Testing::TempDir::Read(content.path() + "/" + published);
    const size_t size = text.find("\tsize=");
    ASSERT_NE(size, std::string::npos) << text;
    text.replace(size, text.find("\r\n", size) - size, "\tsize=1073741824");
    const Valdrex::Hash::MD5Value digest = Valdrex::Hash::MD5Digest(text.data(), text.size());
    char hex[33];
    Valdrex::Hex::FromDigest(digest.data(), hex, sizeof hex);
    ASSERT_GT(published.size(), 32u);
    const std::string claimed = published.substr(0, published.size() - 32) + hex;
    std::ofstream(content.path() + "/" + claimed, std::ios::binary) << text;
    const std::string claimedUrl = server_.BaseUrl() + claimed;
    patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", claimedUrl});
    const uint64_t freeBefore = Testing::FreeBytes(agentDir);

    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(12));
    const std::vector<uint32_t> sleeps = Sleeps();
    for (uint32_t wait : Valdrex::Storage::kOpenRetryWaitsMs) {
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Valdrex::RunControl::ScaleMs(wait)), 0)
            << "a partial-file retry of " << wait << " ms";
    }
    EXPECT_EQ(server_.RequestCount("/" + claimed), 1u) << "one attempt";
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetAgentArchivePath()));
    EXPECT_EQ(Testing::FreeBytes(agentDir), freeBefore);
}

}  // namespace
