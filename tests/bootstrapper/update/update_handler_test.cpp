#include "bootstrapper/update/update_handler.h"

#include <boost/make_shared.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/update/running_agent.h"
#include "core/util/run_control.h"
#include "streaming/api/streaming_api.h"
#include "streaming/transport/transport_settings.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/support/refused_port.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Bootstrapper::UpdateHandler;
using Standins::ContentFault;
using Standins::ContentServer;

// The test clock: the monotonic clock plus every sleep the seam recorded
// instead of sleeping, so that a pause counts as long as it would last.
uint64_t ClockWithSleeps() {
    uint64_t slept = 0;
    {
        std::lock_guard<std::mutex> hold(StreamingTest::State().mutex);
        for (uint32_t ms : StreamingTest::State().sleeps) slept += ms;
    }
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    return now + slept * 1000000u;
}

// The user quits once a third of the package has come.
struct QuitAtAThird : BootstrapperTesting::ScriptedController {
    void SetProgress(Bootstrapper::ProgressZone zone, float fraction) override {
        if (fraction > 0.33f && fraction < 1.0f) quit = true;
        ScriptedController::SetProgress(zone, fraction);
    }
};

// A package streamed from the content-server stand-in into a base folder
// and extracted into a target folder, as the agent and setup downloads run.
class UpdateHandlerRoad : public StreamingTest::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        app_ = dirs_.MakeDirectory("P/Cardhaven Setup.app/Contents/MacOS");
        locator_ = boost::make_shared<Bootstrapper::Locator>(
            Bootstrapper::LocatorEnvironment{dirs_.At("P/Cardhaven Setup.app"), dirs_.MakeDirectory("Shared"), nullptr});
        target_ = dirs_.MakeDirectory("Agent");
        handler_ = std::make_unique<UpdateHandler>(&controller_, locator_, &analytics_);
        Valdrex::RunControl::SetQuitFlag(&controller_.quit);
    }
    void TearDown() override {
        handler_.reset();
        Valdrex::RunControl::SetQuitFlag(nullptr);
        RoadTest::TearDown();
    }
    // Writes the package (signed unless told otherwise, with one byte changed
    // when asked) and publishes it; answers the manifest URL.
    std::string PublishPackage(ContentServer& server, bool sign = true, bool changeAByte = false,
                               const std::string& name = "SetupOSX.vlq") {
        std::string bytes = UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles, sign);
        if (changeAByte) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
        return server.BaseUrl() + Publish(name, bytes, {server.BaseUrl()});
    }
    bool Download(const std::string& manifestUrl, bool verify = false) {
        return handler_->DownloadAndExtractArchive(manifestUrl, base.path(), Package(), target_,
                                                  Bootstrapper::ZONE_EXTRACTAGENT, verify);
    }
    std::string Package() const { return base.path() + "/SetupOSX.vlq"; }
    // A run after one that left part of the package: it installs the
    // package and fetches none of what the first one kept from its start.
    void ExpectTheNextRunResumes(ContentServer& server, const std::string& manifest) {
        const size_t firstRun = server.Requests().size();
        handler_->QueryPatchService(manifest, 3000);
        ASSERT_TRUE(Download(manifest)) << Errors();
        EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/MacOS/Agent"), kFiles[1].second);
        EXPECT_FALSE(Testing::TempDir::Exists(Package())) << "the package is deleted after extraction";
        const auto requests = server.Requests();
        size_t ranges = 0;
        for (size_t i = firstRun; i < requests.size(); ++i) {
            const std::string range = requests[i].Header("Range");
            if (range.empty()) continue;
            ++ranges;
            EXPECT_NE(range.rfind("bytes=0-", 0), 0u) << "the second run fetched the package again from its start";
        }
        EXPECT_GT(ranges, 0u);
    }
    bool TargetEmpty() const { return fs::is_empty(target_); }
    // Waits and time-outs as the road tests have them, on the test clock.
    static void UseTheTestClock() {
        Valdrex::RunControl::Seam seam;
        seam.nowNs = &ClockWithSleeps;
        seam.sleepMs = &StreamingTest::RecordSleep;
        seam.random = &StreamingTest::ScriptedRandom;
        seam.timeoutScale = 0.2;
        Valdrex::RunControl::SetSeamForTesting(seam);
    }
    // The bar as the screen shows it, from the posts to `controller`: it
    // never moves back but once for a download begun again. While it stands
    // still the status line says why (the download begun again), or the
    // stretch lasts no longer than the status line's promise: a silent
    // server is said once a request's idle time-out has passed.
    static void ExpectTheBarNeverStandsStill(BootstrapperTesting::ScriptedController& controller) {
        std::vector<std::pair<Bootstrapper::ProgressZone, float>> posts;
        std::vector<uint64_t> at;
        std::vector<std::pair<size_t, bool>> notes;
        {
            std::lock_guard<std::mutex> hold(controller.mutex);
            posts = controller.progress;
            at = controller.progressNs;
            notes = controller.againNotes;
        }
        ASSERT_FALSE(posts.empty());
        const uint64_t promiseNs =
            Valdrex::RunControl::ScaleMs(Valdrex::Streaming::Transport::GetTransportSettings().timeoutMs) * 1000000ull;
        float bar = 0.0f;
        uint64_t since = at.front();
        bool said = false;      // the note is up
        bool explained = false;  // it was up since the bar last moved
        size_t note = 0;
        for (size_t i = 0; i < posts.size(); ++i) {
            for (; note < notes.size() && notes[note].first <= i; ++note) {
                said = notes[note].second;
                explained |= said;
                if (said) bar = std::min(bar, Bootstrapper::GetZoneStart(Bootstrapper::ZONE_DOWNLOADSETUP));
            }
            const auto [zone, fraction] = posts[i];
            const float start = Bootstrapper::GetZoneStart(zone);
            const float overall = start + (Bootstrapper::GetZoneStart(zone + 1) - start) * fraction;
            if (overall <= bar) continue;
            EXPECT_TRUE(explained || at[i] - since <= promiseNs)
                << "the bar stood at " << bar << " for " << (at[i] - since) / 1000000 << " ms, the status line said nothing";
            bar = overall;
            since = at[i];
            explained = said;
        }
        EXPECT_GE(bar, Bootstrapper::GetZoneStart(Bootstrapper::ZONE_EXTRACTAGENT + 1)) << "the run ended with a full step";
    }

    const UpdateTest::PackageFiles kFiles = {
        {"Agent.app\\Contents\\Info.plist", "<plist>agent</plist>"},
        {"Agent.app\\Contents\\MacOS\\Agent", StreamingTest::RandomBytes(300000, 3)},
    };
    UpdateTest::StandinKeySetting key_;
    Testing::TempDir dirs_;
    std::string app_;
    std::string target_;
    boost::shared_ptr<Bootstrapper::Locator> locator_;
    BootstrapperTesting::ScriptedController controller_;
    BootstrapperTesting::RecordingAnalytics analytics_;
    std::unique_ptr<UpdateHandler> handler_;
};

TEST_F(UpdateHandlerRoad, ASignedPackageIsStreamedAuthenticatedAndExtracted) {
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    handler_->QueryPatchService(manifest, 3000);  // as a restarted run: no query
    ASSERT_TRUE(Download(manifest, true)) << Errors();
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/Info.plist"), "<plist>agent</plist>");
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/MacOS/Agent"), kFiles[1].second);
    EXPECT_FALSE(Testing::TempDir::Exists(Package())) << "the package is deleted after extraction";
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
    ASSERT_FALSE(controller_.progress.empty());
    EXPECT_EQ(controller_.progress.back(), std::make_pair(Bootstrapper::ZONE_EXTRACTAGENT, 1.0f));
}

// A damaged package, whether only its signature can tell or its blocks
// fail their digests, is fetched again after a pause as often as a failed
// verification, never extracted, and ends on the damaged-download error
// with a log line that names the package, the server and the check; a dead
// server still ends on the download error.
TEST_F(UpdateHandlerRoad, ADamagedPackageIsFetchedAgainThenEndsOnTheDamagedDownloadError) {
    struct Case {
        const char* what;
        bool sign;
        bool changeAByte;
        ContentFault fault;
        bool verify;
        int32_t code;
        size_t packageFetches;  // 0: not counted
        const char* check;      // the log line's words
    } cases[] = {
        {"one changed byte", true, true, ContentFault::None, false, Bootstrapper::kDamagedPackageCode, 3,
         "check=signature"},
        {"unsigned, verified", false, false, ContentFault::None, true, Bootstrapper::kDamagedPackageCode, 3,
         "check=signature"},
        {"every block's digest wrong", true, false, ContentFault::WrongDigest, false,
         Bootstrapper::kDamagedPackageCode, 0, "check=MD5 check failed"},
        {"the server fails", true, false, ContentFault::ServerError, false, 79, 0, "Failed to download archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootstrapperTesting::LogCapture log;
        ContentServer server(content.path());
        const std::string manifest = PublishPackage(server, c.sign, c.changeAByte);
        // Every fetch of the package's copy, not of its manifest.
        if (c.fault != ContentFault::None) server.ScriptFaults("/data/SetupOSX.vlq", std::vector<ContentFault>(1000, c.fault));
        handler_ = std::make_unique<UpdateHandler>(&controller_, locator_, &analytics_);
        handler_->QueryPatchService(manifest, 3000);
        const size_t sleepsBefore = Sleeps().size();
        int32_t code = 0;
        try {
            Download(manifest, c.verify);
        } catch (const Bootstrapper::BootstrapperException& e) {
            code = e.code;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(TargetEmpty());
        // Only a damaged package goes; what a failing server let through stays.
        EXPECT_EQ(Testing::TempDir::Exists(Package()), c.code != Bootstrapper::kDamagedPackageCode);
        EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
        const std::vector<uint32_t> sleeps = Sleeps();
        const auto pauses = std::count(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end(),
                                       Bootstrapper::kDamagedRetryPauseMs);
        EXPECT_EQ(pauses, c.code == Bootstrapper::kDamagedPackageCode ? 2 : 0);
        if (c.packageFetches != 0) {
            int fetched = 0;
            for (const auto& request : server.Requests()) fetched += request.path == "/data/SetupOSX.vlq";
            EXPECT_GE(fetched, static_cast<int>(c.packageFetches));
            int failures = 0;
            for (const auto& [message, info] : analytics_.errors) failures += message == "Package Authentication Failure";
            EXPECT_EQ(failures, 3);
            analytics_.errors.clear();
        }
        bool named = false;
        for (const std::string& line : log.Messages()) {
            named |= line.find(c.check) != std::string::npos && line.find(Package()) != std::string::npos &&
                     (line.find(server.BaseUrl()) != std::string::npos);
        }
        EXPECT_TRUE(named) << "no line names the package, the server and the check";
        handler_.reset();
    }
}

// The package file changed on disk after it was authenticated and before
// its files were read (a byte of a file stored as it is, flipped): what the
// extraction reads is not what was authenticated, so nothing is installed.
// A file with a stored MD5 is caught by it; a package that stores none
// falls back to authenticating the whole package again before the renames.
// Each attempt meets the change, so the run ends on the damaged-download
// error with the target folder empty.
TEST_F(UpdateHandlerRoad, APackageChangedAfterItsAuthenticationIsNeverInstalled) {
    const struct Case {
        const char* what;
        bool digests;
        const char* check;
    } cases[] = {
        {"files with stored MD5s", true, "check=stored MD5 file=Agent.app\\Contents\\MacOS\\Agent"},
        {"no stored MD5s", false, "check=signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootstrapperTesting::LogCapture log;
        ContentServer server(content.path());
        const std::string bytes = UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles, true, c.digests);
        const size_t at = bytes.find(kFiles[1].second.substr(150000, 64));
        ASSERT_NE(at, std::string::npos) << "the file is not stored as it is";
        const std::string manifest = server.BaseUrl() + Publish("SetupOSX.vlq", bytes, {server.BaseUrl()});
        handler_ = std::make_unique<UpdateHandler>(&controller_, locator_, &analytics_);
        handler_->QueryPatchService(manifest, 3000);
        int changes = 0;
        handler_->SetPhaseObserver([&](Bootstrapper::RoadPhase phase) {
            if (phase != Bootstrapper::RoadPhase::kAuthenticated) return;
            std::fstream package(Package(), std::ios::in | std::ios::out | std::ios::binary);
            package.seekp(static_cast<std::streamoff>(at));
            package.put(static_cast<char>(bytes[at] ^ 0x01));
            changes += package.flush().good();
        });
        int32_t code = 0;
        try {
            Download(manifest);
        } catch (const Bootstrapper::BootstrapperException& e) {
            code = e.code;
        }
        EXPECT_EQ(changes, 3);
        EXPECT_EQ(code, Bootstrapper::kDamagedPackageCode);
        EXPECT_TRUE(TargetEmpty()) << "staged files are removed too";
        EXPECT_FALSE(Testing::TempDir::Exists(Package()));
        bool named = false;
        for (const std::string& line : log.Messages())
            named |= line.find(c.check) != std::string::npos && line.find(Package()) != std::string::npos;
        EXPECT_TRUE(named) << "no line names the package and the check";
        handler_.reset();
    }
}

// An agent that runs from the folder is stopped before its files are
// replaced, so that the new agent, not the old one, is what runs next.
TEST_F(UpdateHandlerRoad, TheRunningAgentIsStoppedBeforeItIsReplaced) {
    const std::string program = target_ + "/Agent.app/Contents/MacOS/Agent";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    const pid_t running = ::fork();
    if (running == 0) {
        // As a launched agent runs: no signal blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program.c_str(), "Agent", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(running, 0);
    for (int i = 0; i < 2000 && Bootstrapper::FindAgentsRunningFrom(target_).empty(); ++i) ::usleep(1000);
    ASSERT_EQ(Bootstrapper::FindAgentsRunningFrom(target_).size(), 1u);

    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    handler_->QueryPatchService(manifest, 3000);
    const bool installed = Download(manifest, true);
    int status = 0;
    const bool ended = ::waitpid(running, &status, WNOHANG) == running;
    if (!ended) {
        ::kill(running, SIGKILL);
        ::waitpid(running, &status, 0);
    }
    EXPECT_TRUE(installed) << Errors();
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the old agent still ran";
    EXPECT_EQ(Testing::TempDir::Read(program), kFiles[1].second);
}

TEST_F(UpdateHandlerRoad, TheSetupPackageFailingAuthenticationIsAnError) {
    ContentServer server(content.path());
    // The setup package lies in the product's folder below the platform
    // folder, which is the streaming base.
    locator_->SetPlatformDirectory(base.path(), true);
    const std::string relative =
        fs::path(locator_->GetSetupArchivePath()).lexically_relative(locator_->GetPlatformDirectory()).string();
    ASSERT_EQ(relative.rfind("..", 0), std::string::npos) << relative;
    const std::string manifest = PublishPackage(server, true, true, relative);
    handler_->QueryPatchService(manifest, 3000);
    try {
        handler_->DownloadAndExtractSetup();
        FAIL() << "no exception";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, Bootstrapper::kDamagedPackageCode);
    }
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetSetupArchivePath()));
    EXPECT_FALSE(Testing::TempDir::Exists(locator_->GetProductDataDirectory() + "/Agent.app"));
}

TEST_F(UpdateHandlerRoad, QuittingDuringTheDownloadEndsPromptlyWithNothingMoved) {
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    handler_->QueryPatchService(manifest, 3000);
    server.SetDrip(256, std::chrono::milliseconds(50));
    server.SetFaultForAll(ContentFault::SlowDrip);
    std::thread quitter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        controller_.quit = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const bool done = Download(manifest);
    const auto took = std::chrono::steady_clock::now() - start;
    quitter.join();
    EXPECT_FALSE(done);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(TargetEmpty());
    EXPECT_TRUE(Testing::TempDir::Exists(Package())) << "kept for the next run to resume";
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
}

TEST_F(UpdateHandlerRoad, AQuitDownloadResumesWhereItStoppedOnTheNextRun) {
    QuitAtAThird controller;
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    {
        UpdateHandler first(&controller, locator_, &analytics_);
        first.QueryPatchService(manifest, 3000);
        EXPECT_FALSE(first.DownloadAndExtractArchive(manifest, base.path(), Package(), target_,
                                                     Bootstrapper::ZONE_EXTRACTAGENT, false));
    }
    EXPECT_TRUE(TargetEmpty());
    EXPECT_TRUE(Testing::TempDir::Exists(Package())) << "what came is kept for the next run";
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
    ASSERT_GT(server.Requests().size(), 0u);
    // The first run had the package's first third: the second starts later.
    ExpectTheNextRunResumes(server, manifest);
}

// The bytes a quit download left are hashed on the next run like the ones
// it fetches: a byte of them changed on disk in between fails the
// package's signature, and the attempt after the pause fetches the whole
// package again and installs it as published; from the pause on the status
// line says the package is downloaded again, and the bar moves with it.
TEST_F(UpdateHandlerRoad, AByteChangedInTheResumedPartIsCaughtByTheSignature) {
    UseTheTestClock();
    QuitAtAThird controller;
    ContentServer server(content.path());
    const std::string bytes = UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles);
    const size_t at = bytes.find(kFiles[1].second.substr(1000, 64));
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(at, bytes.size() / 4) << "the changed byte must lie in what the first run fetched";
    const std::string manifest = server.BaseUrl() + Publish("SetupOSX.vlq", bytes, {server.BaseUrl()});
    {
        UpdateHandler first(&controller, locator_, &analytics_);
        first.QueryPatchService(manifest, 3000);
        EXPECT_FALSE(first.DownloadAndExtractArchive(manifest, base.path(), Package(), target_,
                                                     Bootstrapper::ZONE_EXTRACTAGENT, false));
    }
    {
        std::fstream package(Package(), std::ios::in | std::ios::out | std::ios::binary);
        package.seekp(static_cast<std::streamoff>(at));
        package.put(static_cast<char>(bytes[at] ^ 0x01));
        ASSERT_TRUE(package.flush());
    }
    handler_->QueryPatchService(manifest, 3000);
    ASSERT_TRUE(Download(manifest)) << Errors();
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/MacOS/Agent"), kFiles[1].second);
    int failures = 0;
    for (const auto& [message, info] : analytics_.errors) failures += message == "Package Authentication Failure";
    EXPECT_EQ(failures, 1) << "the resumed bytes were not checked";
    {
        std::lock_guard<std::mutex> hold(controller_.mutex);
        ASSERT_EQ(controller_.againNotes.size(), 2u) << "the screen never said the package came again";
        EXPECT_TRUE(controller_.againNotes[0].second);
        EXPECT_FALSE(controller_.againNotes[1].second);
    }
    ExpectTheBarNeverStandsStill(controller_);
}

// A partial package kept from a run of package P; the patch service then
// names a manifest of P', another package under the same name, of the same
// size and file version, on another server. The run begins the partial
// file afresh before its first range and says why, asks every range of P'
// once and the old server nothing (no chunk of P is kept or fetched again,
// no second download), installs P', and its bar never stands still for
// longer than the status line's promise.
TEST_F(UpdateHandlerRoad, APartialOfAnotherPackageUnderTheSameNameIsBegunAfreshBeforeItsFirstRange) {
    UseTheTestClock();
    QuitAtAThird controller;
    ContentServer old(content.path());
    const std::string oldBytes = UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles);
    const std::string oldManifest = old.BaseUrl() + Publish("SetupOSX.vlq", oldBytes, {old.BaseUrl()});
    {
        UpdateHandler first(&controller, locator_, &analytics_);
        first.QueryPatchService(oldManifest, 3000);
        EXPECT_FALSE(first.DownloadAndExtractArchive(oldManifest, base.path(), Package(), target_,
                                                     Bootstrapper::ZONE_EXTRACTAGENT, false));
    }
    ASSERT_TRUE(Testing::TempDir::Exists(Package())) << "what came of P is kept";
    const size_t oldRequests = old.Requests().size();

    // Another agent program whose package has P's size (the packed size
    // of random bytes varies by a byte or two with the bytes).
    UpdateTest::PackageFiles other;
    std::string newBytes;
    for (uint32_t seed = 4; seed < 200 && newBytes.size() != oldBytes.size(); ++seed) {
        other = {kFiles[0], {kFiles[1].first, StreamingTest::RandomBytes(300000, seed)}};
        newBytes = UpdateTest::WritePackage(dirs_.At("built-again.vlq"), other);
    }
    ASSERT_EQ(newBytes.size(), oldBytes.size()) << "only the source may tell the two apart";
    ContentServer server(content.path());
    const std::string manifest = server.BaseUrl() + Publish("SetupOSX.vlq", newBytes, {server.BaseUrl()});
    BootstrapperTesting::LogCapture log;
    const size_t sleepsBefore = Sleeps().size();
    handler_->QueryPatchService(manifest, 3000);
    ASSERT_TRUE(Download(manifest)) << Errors();

    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/MacOS/Agent"), other[1].second);
    EXPECT_TRUE(log.Holds("The partial package is not resumed, it is downloaded afresh: it was begun from another "
                          "source than the manifest names now. package=" + Package() + " dropped="));
    EXPECT_EQ(old.Requests().size(), oldRequests) << "the old package's server was asked";
    std::map<std::string, int> ranges;
    for (const auto& request : server.Requests()) {
        if (request.path == "/data/SetupOSX.vlq") ++ranges[request.Header("Range")];
    }
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.begin()->first.rfind("bytes=0-", 0), 0u) << "the kept chunks were not fetched: " << ranges.begin()->first;
    for (const auto& [range, times] : ranges) EXPECT_EQ(times, 1) << range << " asked again";
    const std::vector<uint32_t> sleeps = Sleeps();
    EXPECT_EQ(std::count(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end(),
                         Bootstrapper::kDamagedRetryPauseMs),
              0)
        << "the package was fetched twice";
    for (const auto& [message, info] : analytics_.errors) EXPECT_NE(message, "Package Authentication Failure");
    ExpectTheBarNeverStandsStill(controller_);
}

TEST_F(UpdateHandlerRoad, QuittingDuringTheExtractionIsNoSuccess) {
    // The user quits once the first file is staged.
    struct QuitAtExtraction : BootstrapperTesting::ScriptedController {
        bool extracting = false;
        int asked = 0;
        void SetProgress(Bootstrapper::ProgressZone zone, float fraction) override {
            if (zone == Bootstrapper::ZONE_EXTRACTAGENT && fraction == 0.0f) extracting = true;
            ScriptedController::SetProgress(zone, fraction);
        }
        bool IsQuitRequested() override {
            if (extracting && ++asked > 1) quit = true;
            return quit.load();
        }
    } controller;
    UpdateHandler handler(&controller, locator_, &analytics_);
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    handler.QueryPatchService(manifest, 3000);
    EXPECT_FALSE(handler.DownloadAndExtractArchive(manifest, base.path(), Package(), target_,
                                                   Bootstrapper::ZONE_EXTRACTAGENT, false));
    EXPECT_GT(controller.asked, 1);
    EXPECT_FALSE(Testing::TempDir::Exists(target_ + "/Agent.app")) << "nothing moved into place";
    EXPECT_TRUE(TargetEmpty()) << "no staging tree is left";
    EXPECT_TRUE(Testing::TempDir::Exists(Package())) << "kept: the next run extracts it without a download";
}

// A content server that goes silent in the middle of its answers: each
// try that it leaves waiting is logged as it ends, naming the server and
// how long it was silent, and the screen says the download waits for the
// server until the download moves again; then the download goes on.
TEST_F(UpdateHandlerRoad, AServerThatStopsMidBodyIsLoggedAndShownAsAWaitUntilTheDownloadGoesOn) {
    BootstrapperTesting::LogCapture log;
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    server.ScriptFaults("/data/SetupOSX.vlq", {ContentFault::StopMidBody, ContentFault::StopMidBody});
    Valdrex::Streaming::SetStreamingRequestTimeout(1000);  // scaled: a silence of 200 ms ends a try
    handler_->QueryPatchService(manifest, 3000);
    const bool done = Download(manifest);
    Valdrex::Streaming::SetStreamingRequestTimeout(10000);
    ASSERT_TRUE(done) << Errors();
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/MacOS/Agent"), kFiles[1].second);
    size_t stalls = 0;
    for (const std::string& line : log.Messages()) {
        if (line.find("The download waits for its content server: server=127.0.0.1:" + std::to_string(server.Port())) !=
            0)
            continue;
        ++stalls;
        EXPECT_NE(line.find(" silent="), std::string::npos) << line;
        EXPECT_EQ(line.find(" silent=0 ms"), std::string::npos) << line;
        EXPECT_NE(line.find(" url=" + server.BaseUrl() + "data/SetupOSX.vlq"), std::string::npos) << line;
    }
    EXPECT_GE(stalls, 2u) << "each stalled try is logged";
    std::lock_guard<std::mutex> hold(controller_.mutex);
    ASSERT_FALSE(controller_.serverWaits.empty()) << "the screen never said the download waits";
    EXPECT_TRUE(controller_.serverWaits.front());
    EXPECT_FALSE(controller_.serverWaits.back()) << "the wait is still shown after the download went on";
}

// Every try of the package stalls at the one server that answers (the
// first server of the list refuses): each stall line names the server the
// try went to with that server's URL, numbers the try across the whole
// download, and nothing says the download goes on, since no range came.
TEST_F(UpdateHandlerRoad, EveryStallLineOfAFailingDownloadSaysWhatHappened) {
    BootstrapperTesting::LogCapture log;
    Testing::RefusedPort down;
    ContentServer server(content.path());
    const std::string manifest =
        server.BaseUrl() + Publish("SetupOSX.vlq", UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles, true),
                                   {down.Url(), server.BaseUrl()});
    server.ScriptFaults("/data/SetupOSX.vlq", std::vector<ContentFault>(1000, ContentFault::StopMidBody));
    Valdrex::Streaming::SetStreamingRequestTimeout(500);  // scaled: a silence of 100 ms ends a try
    handler_->QueryPatchService(manifest, 3000);
    int32_t code = 0;
    try {
        Download(manifest);
    } catch (const Bootstrapper::BootstrapperException& e) {
        code = e.code;
    }
    Valdrex::Streaming::SetStreamingRequestTimeout(10000);
    EXPECT_EQ(code, 79);
    const std::string serverText = "127.0.0.1:" + std::to_string(server.Port());
    int stalls = 0;
    for (const std::string& line : log.Messages()) {
        EXPECT_EQ(line.find("The download goes on."), std::string::npos) << "no byte came, yet: " << line;
        if (line.rfind("The download waits for its content server: ", 0) != 0) continue;
        ++stalls;
        EXPECT_NE(line.find("server=" + serverText + " url=http://" + serverText + "/"), std::string::npos) << line;
        EXPECT_NE(line.find(" stalled try " + std::to_string(stalls) + " of the download "), std::string::npos)
            << line;
    }
    EXPECT_GT(stalls, 5) << "the tries of more than one range stall";
}

// A server that stops in the middle of every answer that reaches two
// thirds of the package ends the download on its error, and what came
// before is kept with its bitfield: the next run against a sound server
// fetches only the rest.
TEST_F(UpdateHandlerRoad, ADownloadThatFailsKeepsWhatCameAndTheNextRunResumes) {
    ContentServer server(content.path());
    const std::string manifest = PublishPackage(server);
    const std::string remote = "/data/SetupOSX.vlq";
    server.StopMidBodyAt(remote, fs::file_size(content.path() + remote) * 2 / 3);
    Valdrex::Streaming::SetStreamingRequestTimeout(500);  // scaled: 100 ms
    int32_t code = 0;
    {
        UpdateHandler first(&controller_, locator_, &analytics_);
        first.QueryPatchService(manifest, 3000);
        try {
            first.DownloadAndExtractArchive(manifest, base.path(), Package(), target_, Bootstrapper::ZONE_EXTRACTAGENT,
                                            false);
        } catch (const Bootstrapper::BootstrapperException& e) {
            code = e.code;
        }
    }
    Valdrex::Streaming::SetStreamingRequestTimeout(10000);
    EXPECT_EQ(code, 79);
    EXPECT_TRUE(TargetEmpty());
    ASSERT_TRUE(Testing::TempDir::Exists(Package())) << "what came is kept for the next run";
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());

    server.StopMidBodyAt(remote, std::nullopt);
    ExpectTheNextRunResumes(server, manifest);
}

// The quit flag a sleep through the seam sets (a close at the first
// pause of the download), and when it was set.
std::atomic<Valdrex::RunControl::QuitFlag*> g_closeOnSleep{nullptr};
std::atomic<int64_t> g_closedAtNs{0};
void CloseOnFirstSleep(uint32_t ms) {
    StreamingTest::RecordSleep(ms);
    if (Valdrex::RunControl::QuitFlag* quit = g_closeOnSleep.exchange(nullptr)) {
        g_closedAtNs = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        quit->store(true);
    }
}

// Every content server of the package refuses at once: each fetch fails
// over from one to the next and fails, so the download ends on its error
// within seconds; and a close while it fails over ends it within a second.
TEST_F(UpdateHandlerRoad, EveryServerRefusingEndsTheDownloadOnItsErrorAndACloseEndsItAtOnce) {
    Testing::RefusedPort down[3];
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed during the download" : "left to fail");
        ContentServer server(content.path());
        const std::string manifest =
            server.BaseUrl() + Publish("SetupOSX.vlq", UpdateTest::WritePackage(dirs_.At("built.vlq"), kFiles, true),
                                       {down[0].Url(), down[1].Url(), down[2].Url()});
        controller_.quit = false;
        handler_ = std::make_unique<UpdateHandler>(&controller_, locator_, &analytics_);
        handler_->QueryPatchService(manifest, 3000);
        if (close) {
            Valdrex::RunControl::Seam seam;
            seam.sleepMs = &CloseOnFirstSleep;
            seam.random = &StreamingTest::ScriptedRandom;
            seam.timeoutScale = 0.2;
            Valdrex::RunControl::SetSeamForTesting(seam);
            g_closeOnSleep = &controller_.quit;
        }
        const auto start = std::chrono::steady_clock::now();
        int32_t code = 0;
        bool done = false;
        try {
            done = Download(manifest);
        } catch (const Bootstrapper::BootstrapperException& e) {
            code = e.code;
        }
        const auto end = std::chrono::steady_clock::now();
        EXPECT_FALSE(done);
        EXPECT_TRUE(TargetEmpty());
        EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
        if (!close) {
            EXPECT_EQ(code, 79);
            EXPECT_LT(end - start, std::chrono::seconds(20));
            continue;
        }
        ASSERT_EQ(g_closeOnSleep.load(), nullptr) << "the download never paused";
        EXPECT_EQ(code, 0) << "a close is no failure";
        const auto closedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_closedAtNs.load()));
        EXPECT_LT(end - closedAt, std::chrono::seconds(1));
    }
}

TEST_F(UpdateHandlerRoad, AnUnreachableManifestIsTheStreamingError) {
    handler_->QueryPatchService("http://127.0.0.1:1/manifest-0", 3000);
    try {
        Download("http://127.0.0.1:1/manifest-0");
        FAIL() << "no exception";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, 82);
    }
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
}

TEST_F(UpdateHandlerRoad, NoManifestUrlIsTheStreamingErrorWithItsReason) {
    BootstrapperTesting::LogCapture log;
    handler_->QueryPatchService("", 3000);  // the patch service named no manifest
    try {
        Download("");
        FAIL() << "no exception";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, 82);
    }
    EXPECT_TRUE(log.Has("Failed to initialize streaming from manifest: no manifest URL (the patch service named none)"));
    EXPECT_FALSE(Valdrex::Streaming::IsStreamingInitialized());
}

}  // namespace
