// The update handler: asks the patch service once per run for the newest
// setup and agent builds with their manifest URLs, compares them with what
// is installed and running, and brings a newer package into place: the
// package a manifest lists is streamed chunk by chunk, opened as an
// archive, authenticated against the package verification key, and only
// then extracted through the staging folder (extractor.h).
//
// Runs on the "Bootstrapper" thread; the controller's quit flag, read
// between chunks and entries, ends a download or extraction with failure.
// A content server that goes silent is logged as each try ends on it and
// shown as a wait for the server. Whatever ends an attempt early (a quit,
// a server that fails, a full disk) leaves the partial package with its
// bitfield in place, so that the next run fetches only what is missing;
// only a damaged package, or one that was extracted, is deleted. A partial
// package that came from another source than the manifest names now is
// begun afresh before its first range, and the log says why; a package
// that fails its check is fetched again with the status line saying so
// and the bar moving with the new download.
#pragma once

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "archive/io/archive_file.h"
#include "bootstrapper/patch/patch_query.h"
#include "bootstrapper/ui_link/ui_vocabulary.h"
#include "bootstrapper/update/running_agent.h"
#include "bootstrapper/update/update_driver.h"

namespace Bootstrapper {

class AnalyticsReporter;
class Locator;
class UiController;

constexpr int32_t kMaxAgentInstallAttempts = 3;
// The pause before a damaged package is fetched again.
constexpr uint32_t kDamagedRetryPauseMs = 3000;

// The steps of one attempt, in their order, as a phase observer sees
// each one end.
enum class RoadPhase {
    kDownloaded,     // every range local, each block checked
    kAuthenticated,  // opened as an archive and its signature checked
    kStaged,         // every entry written under its staging name
    kRenamed,        // the staged entries under their live names, the old ones gone
};
using RoadPhaseObserver = std::function<void(RoadPhase)>;

class UpdateHandler : public UpdateDriver {
public:
    // `reporter` may be null. `patchHooks` reach the patch-service client;
    // its stop test defaults to the controller's quit flag and its
    // reporter to `reporter`.
    UpdateHandler(UiController* controller, boost::shared_ptr<Locator> locator, AnalyticsReporter* reporter,
                  PatchQueryHooks patchHooks = PatchQueryHooks());
    ~UpdateHandler() override;
    UpdateHandler(const UpdateHandler&) = delete;
    UpdateHandler& operator=(const UpdateHandler&) = delete;

    void QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) override;
    bool IsBootstrapperUpdateAvailable() override;
    bool IsRestartRequired() override;
    void DownloadAndExtractSetup() override;
    bool IsAgentMissing() override;
    bool IsAgentOutdated() override;
    bool InstallAgent(bool verify) override;
    std::string GetManifestUrl() const override { return setupManifestUrl_; }
    int32_t GetLatestBuild() const override { return remoteSetupBuild_; }

    // Streams the package the manifest lists into `packagePath`,
    // authenticates it and extracts it into `targetDirectory`. A package
    // that fails its signature or a block's digest is fetched again after
    // a pause, up to kMaxAgentInstallAttempts times, then throws
    // kDamagedPackageCode. False when the user quit, or when the extracted
    // files failed verification on every attempt; throws
    // BootstrapperException for every other failure.
    bool DownloadAndExtractArchive(const std::string& manifestUrl, const std::string& baseDirectory,
                                   const std::string& packagePath, const std::string& targetDirectory,
                                   ProgressZone zone, bool verify);

    int32_t GetRunningBuild() const;
    int32_t GetInstalledSetupBuild();
    int32_t GetRemoteAgentBuild() const { return remoteAgentBuild_; }
    const std::string& GetAgentManifestUrl() const { return agentManifestUrl_; }
    bool IsQueried() const { return queried_; }

    // Tests: how running agents are found and signalled.
    void SetRunningAgentOps(RunningAgentOps ops) { runningAgentOps_ = std::move(ops); }
    // Benchmarks: told as each step of an attempt ends.
    void SetPhaseObserver(RoadPhaseObserver observer) { phaseObserver_ = std::move(observer); }

private:
    enum class Attempt { kDone, kUnverified, kDamaged, kQuit };
    // While an attempt streams: logs each stall a content server causes,
    // numbered across the whole download (`stalls` outlives the attempt),
    // and shows that the download waits for the server until bytes come.
    class StallWatch {
    public:
        StallWatch(UiController* controller, const std::string& manifestUrl, int32_t* stalls);
        ~StallWatch();
        StallWatch(const StallWatch&) = delete;
        StallWatch& operator=(const StallWatch&) = delete;
        // A range became local: no longer waiting.
        void Moved();

    private:
        // Leaves the wait; `said` logs that the download goes on.
        void EndWait(bool said);

        UiController* controller_;
        int32_t* stalls_;  // under mutex_
        // The flag and the screen's change go together: a stall reported
        // on a fetching thread and a range that became local meanwhile
        // leave the screen as the flag says.
        std::mutex mutex_;
        bool waiting_ = false;  // under mutex_
    };
    Attempt RunAttempt(const std::string& manifestUrl, const std::string& baseDirectory,
                       const std::string& packagePath, const std::string& targetDirectory, bool agent, bool verify,
                       int32_t counter);
    // False when the user quit before or during the query (nothing asked
    // or answered).
    bool RunQuery(std::string* setupUrl, int32_t* setupBuild);
    // Stops the agents that run from the folder about to be replaced;
    // throws 13 when one does not end.
    void StopRunningAgents(const std::string& agentDirectory);
    bool QuitRequested() const;
    void Observe(RoadPhase phase) const;
    // Tells the screen, on a change, whether the package is downloaded
    // again after a failed check.
    void ShowDownloadingAgain(bool again);

    UiController* controller_;
    HVFILE packageFile_ = nullptr;
    boost::shared_ptr<Locator> locator_;
    AnalyticsReporter* reporter_;
    PatchQueryHooks patchHooks_;
    bool queried_ = false;
    bool agentRecordAsked_ = false;
    int32_t remoteSetupBuild_ = 0;
    int32_t remoteAgentBuild_ = 0;
    int32_t downloadStalls_ = 0;  // stalled tries of the download under way
    bool downloadingAgain_ = false;  // the screen says the package is fetched again
    std::string setupManifestUrl_;
    std::string agentManifestUrl_;
    RunningAgentOps runningAgentOps_;
    RoadPhaseObserver phaseObserver_;
};

}  // namespace Bootstrapper
