#include "bootstrapper/update/update_handler.h"

#include <algorithm>

#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/file_locality.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "bootstrapper/crash/crash_reporter_setup.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/helpers/versioned_app_finder.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/patch/versioner.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/update/extractor.h"
#include "bootstrapper/update/package_digest.h"
#include "bootstrapper/update/running_agent.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/platform_tree.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/bundle.h"
#include "streaming/api/streaming_api.h"
#include "streaming/partial/fresh_start.h"
#include "streaming/transport/stall_report.h"
#include "streaming/transport/transport.h"

namespace Bootstrapper {

namespace {

hcy::log::LogSource& UpdateLog() {
    static hcy::log::LogSource source("UpdateHandler", 1, 0);
    return source;
}

// Setup and agent numbers of each download failure.
struct FailureCodes {
    int32_t streaming, package, download, archive, empty;
};
constexpr FailureCodes kSetupCodes{70, 71, 72, 73, 76};
constexpr FailureCodes kAgentCodes{82, 78, 79, 80, 81};

constexpr int32_t kFileInUseCode = 13;
// Setup or agent package: it came damaged on every attempt.
constexpr int32_t kDamagedDownloadCode = kDamagedPackageCode;
constexpr uint32_t kPackageOpenFlags = 9;
constexpr int kOpenedFromDisk = 2;
constexpr int32_t kVolumeFullCode = 12;
constexpr int32_t kNoSpaceError = 11;  // the core's "no space left" code

// Whether one of the calling thread's error records since `depth` (an
// ErrorDepth taken before the operation) said the volume is full.
bool NoSpaceSince(int32_t depth) {
    for (const Valdrex::ErrorChain* r = Valdrex::ErrorsSince(depth); r != nullptr && r->depth > depth; r = r->next) {
        if (r->code == kNoSpaceError) return true;
    }
    return false;
}

}  // namespace

UpdateHandler::StallWatch::StallWatch(UiController* controller, const std::string& manifestUrl, int32_t* stalls)
    : controller_(controller), stalls_(stalls) {
    Valdrex::Streaming::Transport::SetStallObserver(
        [this, manifestUrl](const Valdrex::Streaming::Transport::ServerStall& stall) {
            std::lock_guard<std::mutex> hold(mutex_);
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
                << "The download waits for its content server: server="
                << (stall.server.empty() ? std::string("(no connection)") : stall.server) << " url=" << stall.url
                << " silent=" << stall.silentMs << " ms received=" << stall.received << " of " << stall.expected
                << " bytes try=" << stall.attempt << " of " << stall.attempts << " for this range, stalled try "
                << ++*stalls_ << " of the download mfil=" << manifestUrl;
            if (!waiting_ && controller_ != nullptr) controller_->SetWaitingForServer(true);
            waiting_ = true;
        });
}

UpdateHandler::StallWatch::~StallWatch() {
    Valdrex::Streaming::Transport::SetStallObserver(nullptr);
    // The attempt ends, on success or failure: the screen stops waiting,
    // but only bytes that came say that the download went on.
    EndWait(false);
}

void UpdateHandler::StallWatch::Moved() { EndWait(true); }

void UpdateHandler::StallWatch::EndWait(bool said) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (waiting_) {
        waiting_ = false;
        if (said) {
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_INFO) << "The download goes on.";
        }
        if (controller_ != nullptr) controller_->SetWaitingForServer(false);
    }
}

UpdateHandler::UpdateHandler(UiController* controller, boost::shared_ptr<Locator> locator,
                             AnalyticsReporter* reporter, PatchQueryHooks patchHooks)
    : controller_(controller), locator_(std::move(locator)), reporter_(reporter), patchHooks_(std::move(patchHooks)) {
    if (!patchHooks_.stop) patchHooks_.stop = [this] { return QuitRequested(); };
    if (patchHooks_.reporter == nullptr) patchHooks_.reporter = reporter_;
}

UpdateHandler::~UpdateHandler() {
    if (packageFile_ != nullptr) VFileCloseFile(packageFile_);
    Valdrex::Streaming::ShutdownStreaming();
}

void UpdateHandler::Observe(RoadPhase phase) const {
    if (phaseObserver_) phaseObserver_(phase);
}

bool UpdateHandler::QuitRequested() const { return controller_ != nullptr && controller_->IsQuitRequested(); }

bool UpdateHandler::RunQuery(std::string* setupUrl, int32_t* setupBuild) {
    if (QuitRequested()) return false;
    Versioner versioner(locator_->GetPatchUrl(), patchHooks_);
    versioner.Query(setupUrl, setupBuild, &agentManifestUrl_, &remoteAgentBuild_);
    if (versioner.IsCancelled()) return false;
    agentRecordAsked_ = true;
    return true;
}

void UpdateHandler::QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) {
    if (queried_) return;
    std::string setupUrl = manifestUrl;
    int32_t setupBuild = latestBuild;
    // A query the user quit answered nothing: a later call asks again.
    if (latestBuild == 0 && !RunQuery(&setupUrl, &setupBuild)) return;
    setupManifestUrl_ = setupUrl;
    remoteSetupBuild_ = setupBuild;
    queried_ = true;
}

int32_t UpdateHandler::GetRunningBuild() const { return locator_->GetRunningBuild(); }

int32_t UpdateHandler::GetInstalledSetupBuild() { return locator_->GetInstalledSetupVersion(); }

bool UpdateHandler::IsRestartRequired() {
    // The restart runs the installed setup, so its own build decides, not
    // the one announced: a package older than announced (any setup signed
    // with the key) is never restarted into, nor one as old as this
    // program, which would gain nothing and could restart for ever.
    return GetRunningBuild() < GetInstalledSetupBuild();
}

bool UpdateHandler::IsBootstrapperUpdateAvailable() {
    QueryPatchService("", 0);
    return std::max(GetInstalledSetupBuild(), GetRunningBuild()) < remoteSetupBuild_;
}

bool UpdateHandler::IsAgentMissing() {
    int32_t version[4] = {0, 0, 0, 0};
    const std::string& agent = locator_->GetAgentAppPath();
    if (!GetAppBundleVersion(agent, version)) return true;
    // An agent someone this run does not trust could have changed is never
    // started: it is not installed, and the road installs it again.
    std::string why;
    const Valdrex::File::PlatformTree::Trust trust = Valdrex::File::PlatformTree::TrustOfThisRun();
    const bool holdsProgram = !Platform::BundleExecutablePath(agent).empty();
    if (!(holdsProgram ? Valdrex::File::PlatformTree::MayStart(agent, trust, nullptr, &why)
                       : Valdrex::File::PlatformTree::MayRely(agent, trust, &why))) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
            << "The installed agent is not started: " << why << "; it counts as not installed.";
        return true;
    }
    return locator_->GetNewestAgentBuild(VARIANT_MASK_ANY) <= 0;
}

bool UpdateHandler::IsAgentOutdated() {
    QueryPatchService("", 0);
    int32_t installed = locator_->GetNewestAgentBuild(VARIANT_MASK_RETAIL);
    HCY_LOG(UpdateLog(), hcy::log::LEVEL_DEBUG)
        << "Installed Agent is version " << installed << ", remote Agent is version " << remoteAgentBuild_;
    return installed < remoteAgentBuild_;
}

void UpdateHandler::DownloadAndExtractSetup() {
    // The installed setup may be replaced, also by an attempt that fails
    // part way: its build is read again afterwards.
    struct Forget {
        Locator& locator;
        ~Forget() { locator.ForgetInstalledSetupVersion(); }
    } forget{*locator_};
    bool done = DownloadAndExtractArchive(setupManifestUrl_, locator_->GetPlatformDirectory(),
                                          locator_->GetSetupArchivePath(), locator_->GetProductDataDirectory(),
                                          ZONE_EXTRACTSETUP, false);
    // Without verification only a quit ends without an exception; anything
    // else that gave no setup is no archive the setup may use.
    if (!done && !QuitRequested()) throw BootstrapperException(kSetupCodes.archive);
}

bool UpdateHandler::InstallAgent(bool verify) {
    if (reporter_ != nullptr) {
        reporter_->ReportInstall("install-agent", "/install/agent/", locator_->GetNewestAgentBuild(VARIANT_MASK_RETAIL),
                                 locator_->GetNewestAgentBuild(VARIANT_MASK_BETA));
    }
    // A run given the setup answer by its options has not asked for the
    // agent record yet.
    if (agentManifestUrl_.empty() && !agentRecordAsked_) {
        std::string ignoredUrl;
        int32_t ignoredBuild = 0;
        RunQuery(&ignoredUrl, &ignoredBuild);
    }
    const std::string& agentDirectory = locator_->GetAgentDirectory();
    if (!DownloadAndExtractArchive(agentManifestUrl_, agentDirectory, locator_->GetAgentArchivePath(), agentDirectory,
                                   ZONE_EXTRACTAGENT, verify)) {
        return false;
    }
    RegisterCrashReporter(agentDirectory, locator_->GetRunningVersion());
    return true;
}

void UpdateHandler::ShowDownloadingAgain(bool again) {
    if (again == downloadingAgain_) return;
    downloadingAgain_ = again;
    if (controller_ != nullptr) controller_->SetDownloadingAgain(again);
}

bool UpdateHandler::DownloadAndExtractArchive(const std::string& manifestUrl, const std::string& baseDirectory,
                                              const std::string& packagePath, const std::string& targetDirectory,
                                              ProgressZone zone, bool verify) {
    const bool agent = zone == ZONE_EXTRACTAGENT;
    // However the download ends, the screen no longer says it began again.
    struct EndAgain {
        UpdateHandler* self;
        ~EndAgain() { self->ShowDownloadingAgain(false); }
    } endAgain{this};
    for (int32_t counter = 0;;) {
        Attempt attempt = RunAttempt(manifestUrl, baseDirectory, packagePath, targetDirectory, agent, verify, counter);
        if (attempt == Attempt::kQuit) return false;
        if (attempt == Attempt::kDone) return true;
        ++counter;
        // A damaged package (its signature or its blocks' digests) is
        // fetched again after a pause, as often as a failed verification;
        // then the run ends on the damaged-download error, never on one
        // that blames the connection or the agent.
        if (attempt == Attempt::kDamaged) {
            if (counter >= kMaxAgentInstallAttempts) {
                HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
                    << "The package came damaged on every attempt; giving up. package=" << packagePath
                    << " mfil=" << manifestUrl << " attempts=" << counter;
                throw BootstrapperException(kDamagedDownloadCode);
            }
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
                << "Downloading the package again in " << kDamagedRetryPauseMs << " ms. package=" << packagePath
                << " retryCount=" << counter;
            // The screen says why the bar starts over, from the pause on.
            ShowDownloadingAgain(true);
            Valdrex::RunControl::SleepMs(kDamagedRetryPauseMs);
            if (QuitRequested()) return false;
            continue;
        }
        // Without verification one attempt is made.
        if (!verify) return false;
        if (counter >= kMaxAgentInstallAttempts) {
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
                << "Agent verification failed. Could not verify that the Agent download/extraction was successful.";
            return false;
        }
    }
}

void UpdateHandler::StopRunningAgents(const std::string& agentDirectory) {
    // An agent left running keeps its replaced program and its old state.
    for (const auto& agent : FindAgentsRunningFrom(agentDirectory, runningAgentOps_)) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_INFO)
            << "Stopping the running agent before replacing it. pid=" << agent.second << " path=" << agent.first;
    }
    if (!StopAgentsRunningFrom(agentDirectory, runningAgentOps_)) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
            << "The running agent could not be stopped; it is not replaced. directory=" << agentDirectory;
        throw BootstrapperException(kFileInUseCode, 0, {{"filename", locator_->GetAgentAppPath()}});
    }
}

UpdateHandler::Attempt UpdateHandler::RunAttempt(const std::string& manifestUrl, const std::string& baseDirectory,
                                                 const std::string& packagePath,
                                                 const std::string& targetDirectory, bool agent, bool verify,
                                                 int32_t counter) {
    const FailureCodes& codes = agent ? kAgentCodes : kSetupCodes;
    HVARCHIVE archive = 0;
    // Stalls are told from the fetching threads until streaming has
    // stopped (the clean-up below runs first).
    if (counter == 0) downloadStalls_ = 0;
    StallWatch stalls(controller_, manifestUrl, &downloadStalls_);
    // What came is kept (the streaming layer's partial file records which
    // ranges are local), so that the next run fetches only the rest,
    // whatever ended this attempt: a quit, a server that failed, a full
    // disk. Only a package that is damaged, or that was installed, goes.
    struct Cleanup {
        UpdateHandler* self;
        HVARCHIVE* archive;
        const std::string& package;
        bool deletePackage = false;
        ~Cleanup() {
            if (*archive != 0) VFileCloseArchive(*archive);
            if (self->packageFile_ != nullptr) VFileCloseFile(self->packageFile_);
            self->packageFile_ = nullptr;
            Valdrex::Streaming::ShutdownStreaming();
            if (deletePackage) Valdrex::File::Delete(package.c_str());
        }
    } cleanup{this, &archive, packagePath};

    QueryPatchService("", 0);
    if (QuitRequested()) return Attempt::kQuit;
    HCY_LOG(UpdateLog(), hcy::log::LEVEL_DEBUG)
        << "Downloading and extracting archive. mfil=" << manifestUrl << " path=" << baseDirectory;
    Extractor::CreateParentDirectory(packagePath, reporter_);

    if (manifestUrl.empty()) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
            << "Failed to initialize streaming from manifest: no manifest URL (the patch service named none)";
        throw BootstrapperException(codes.streaming);
    }
    if (!Valdrex::Streaming::InitializeStreaming(manifestUrl.c_str(), baseDirectory.c_str(), nullptr, nullptr)) {
        // The manifest's fetch ended on the quit: no failure of the servers.
        if (QuitRequested()) return Attempt::kQuit;
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR) << "Failed to initialize streaming from manifest: " << manifestUrl;
        throw BootstrapperException(codes.streaming);
    }
    HVFILE file = nullptr;
    const int32_t beforeOpen = Valdrex::ErrorDepth();
    // A partial package the open does not resume (another package's, or
    // one that cannot say whose it is) is begun afresh before any range is
    // fetched; the log says why.
    Valdrex::Storage::SetFreshStartObserver([&manifestUrl](const Valdrex::Storage::FreshStart& fresh) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
            << "The partial package is not resumed, it is downloaded afresh: " << fresh.reason
            << ". package=" << fresh.path << " dropped=" << fresh.presentBytes << " bytes mfil=" << manifestUrl;
    });
    const int opened = VFileOpenFile(0, packagePath.c_str(), kPackageOpenFlags, &file);
    Valdrex::Storage::SetFreshStartObserver(nullptr);
    if (opened != kOpenedFromDisk || file == nullptr) {
        if (file != nullptr) VFileCloseFile(file);
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
            << "Failed to open file or preallocate space for package: " << packagePath;
        // The package's size does not fit on its volume: the full-disk
        // error, which tells the user what to do, not a failed download.
        if (NoSpaceSince(beforeOpen)) {
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR) << "Not enough free space for package: " << packagePath;
            throw BootstrapperException(kVolumeFullCode);
        }
        throw BootstrapperException(codes.package);
    }
    packageFile_ = file;

    const int64_t size = VFileGetFileSize(file);
    const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
    const int32_t chunkSize = Valdrex::Streaming::GetStreamingChunkSize();
    const uint64_t chunk = chunkSize > 0 ? static_cast<uint64_t>(chunkSize) : total;
    Valdrex::File::FileHandle* core = VFileGetUnderlyingFile(file);
    uint64_t offset = 0;
    // The signature's digest follows the download through the package's
    // handle, so that authenticating it after the download is the RSA
    // check alone.
    PackageDigest digest(core, total);
    digest.Start();
    Valdrex::Streaming::Transport::ClearLastFetchFailure();
    while (offset < total && !QuitRequested()) {
        const uint64_t length = std::min(chunk, total - offset);
        if (!Valdrex::Vellio::IsFileRangeLocal(core, offset, length)) {
            Valdrex::Streaming::StreamingRequestStatus status;
            if (!Valdrex::Streaming::RequestStreamingData(core, offset, length, &status, 0)) {
                if (QuitRequested()) break;
                Valdrex::Streaming::Transport::FetchFailure failure;
                const bool known = Valdrex::Streaming::Transport::GetLastFetchFailure(&failure);
                if (known && failure.digestMismatch) {
                    // The server answered, but not with the data its copy's
                    // digests describe: a damaged package, not a connection.
                    HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
                        << "Package download damaged: a block failed its digest check. package=" << packagePath
                        << " server=" << failure.url << " check=" << failure.text << " offset=" << offset;
                    if (reporter_ != nullptr)
                        reporter_->ReportError(kInvisibleErrorReport, "Package Digest Failure", packagePath);
                    cleanup.deletePackage = true;
                    return Attempt::kDamaged;
                }
                HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
                    << "Failed to download archive from mfil: " << manifestUrl << " package=" << packagePath
                    << (known ? " server=" + failure.url + " error=" + failure.text : std::string())
                    << " kept=" << offset << " of " << total << " bytes for the next run";
                throw BootstrapperException(codes.download);
            }
        }
        stalls.Moved();
        offset += length;
        digest.Advance(offset);
        // The download, often the longest step, fills a zone of its own
        // by the bytes that came, whichever package it brings.
        if (controller_ != nullptr) {
            controller_->SetProgress(ZONE_DOWNLOADSETUP,
                                     static_cast<float>(static_cast<double>(offset) / static_cast<double>(total)));
        }
    }
    if (QuitRequested()) return Attempt::kQuit;
    digest.Finish();
    ShowDownloadingAgain(false);
    Observe(RoadPhase::kDownloaded);

    HCY_LOG(UpdateLog(), hcy::log::LEVEL_INFO) << "Extracting from archive: " << packagePath;
    const ProgressZone zone = agent ? ZONE_EXTRACTAGENT : ZONE_EXTRACTSETUP;
    if (controller_ != nullptr) controller_->SetProgress(zone, 0.0f);

    const std::string name = VFileGetFileName(file);
    if (!VFileOpenArchiveFromFile(file, name.c_str(), 0, 0, &archive)) {
        archive = 0;
        cleanup.deletePackage = true;
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR) << "Failed to open file as archive. file=" << name;
        if (reporter_ != nullptr) reporter_->ReportError(kInvisibleErrorReport, "Open Archive Failure", name);
        throw BootstrapperException(codes.archive);
    }

    // Downloaded code runs later: only a package signed with the package
    // key is extracted.
    uint32_t verdict = 0;
    bool authentic = digest.Authenticate(archive, &verdict);
    // The feed saw less than the whole file (a read failed, no thread) or
    // the archive does not fill it: the check reads the package instead.
    if (!authentic && verdict == Valdrex::Vellio::AUTH_NO_VERDICT) authentic = VFileAuthenticateArchive(archive, &verdict);
    if (!authentic || verdict != Valdrex::Vellio::AUTH_AUTHENTICATED) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
            << "Package failed authentication, not extracted. package=" << packagePath << " mfil=" << manifestUrl
            << " check=signature result=" << verdict;
        if (reporter_ != nullptr) reporter_->ReportError(kInvisibleErrorReport, "Package Authentication Failure", name);
        cleanup.deletePackage = true;
        return Attempt::kDamaged;
    }

    Observe(RoadPhase::kAuthenticated);

    if (agent) StopRunningAgents(targetDirectory);
    Extractor extractor(archive, targetDirectory, controller_, reporter_);
    if (phaseObserver_) extractor.SetStagedObserver([this] { Observe(RoadPhase::kStaged); });
    // A file without a stored MD5 was written as the package file held it
    // then: the package must still authenticate as a whole.
    extractor.SetUncheckedFallback([archive] {
        uint32_t again = 0;
        return VFileAuthenticateArchive(archive, &again) && again == Valdrex::Vellio::AUTH_AUTHENTICATED;
    });
    extractor.ExtractAll("");
    if (extractor.IsDamaged()) {
        HCY_LOG(UpdateLog(), hcy::log::LEVEL_ERROR)
            << "Package changed after its authentication, not installed. package=" << packagePath
            << " mfil=" << manifestUrl
            << (extractor.GetDamagedFile().empty() ? std::string(" check=signature")
                                                   : " check=stored MD5 file=" + extractor.GetDamagedFile());
        if (reporter_ != nullptr) reporter_->ReportError(kInvisibleErrorReport, "Package Digest Failure", name);
        cleanup.deletePackage = true;
        return Attempt::kDamaged;
    }
    // Cut short by the user: not installed; the next run extracts it again.
    if (QuitRequested()) return Attempt::kQuit;
    // Extracted (a package of folders alone is no use again), or verified
    // next: the package has served.
    cleanup.deletePackage = true;
    if (extractor.GetExtractedCount() == 0) throw BootstrapperException(codes.empty);
    Observe(RoadPhase::kRenamed);

    bool verified = true;
    if (verify) {
        verified = extractor.Verify("");
        if (!verified && counter + 1 < kMaxAgentInstallAttempts) {
            HCY_LOG(UpdateLog(), hcy::log::LEVEL_WARNING)
                << "Agent verification failed. Retrying Agent download/extract. retryCount=" << counter + 1;
        }
    }
    if (QuitRequested()) return Attempt::kQuit;
    if (controller_ != nullptr) controller_->SetProgress(zone, 1.0f);
    return verified ? Attempt::kDone : Attempt::kUnverified;
}

}  // namespace Bootstrapper
