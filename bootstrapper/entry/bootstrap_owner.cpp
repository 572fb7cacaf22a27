#include "bootstrapper/entry/bootstrap_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "analytics/manager/analytics_manager.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/analytics/analytics_services.h"
#include "bootstrapper/crash/crash_reporter_setup.h"
#include "bootstrapper/crash/permission_repair.h"
#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/errors/error_tables.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/locator/vlq_setup_archive_reader.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/product/personality.h"
#include "bootstrapper/product/static_personality.h"
#include "bootstrapper/report/manager_analytics_reporter.h"
#include "bootstrapper/state/bootstrap.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/update/update_handler.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/tree_folder.h"
#include "core/process/process.h"
#include "core/thread/thread.h"
#include "diagnostics/report/crash_reporter.h"
#include "json/elements.h"
#include "json/exception.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "log/log_files.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "log/sink_registry.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/trusted_path.h"
#include "platform/user.h"
#include "streaming/api/streaming_api.h"

namespace Bootstrapper {

namespace {

constexpr int32_t kPathTooLong = 90;
constexpr int32_t kPlatformDirectoryIsFile = 14;
constexpr int32_t kPlatformDirectoryNotMade = 15;
constexpr int32_t kVolumeFull = 12;
constexpr int32_t kCoreNoSpace = 11;
constexpr int32_t kOtherException = 2000;

hcy::log::LogSource& Log() { return hcy::log::MainSource(); }

bool IsSetup(const LaunchManager& options) { return options.GetMode() == 1; }

}  // namespace

BootstrapOwnerHooks ProgramHooks() {
    BootstrapOwnerHooks hooks;
    hooks.registerCrashReporter = &RegisterCrashReporter;
    return hooks;
}

bool IsPathLengthValid(const std::string& applicationPath) {
    return applicationPath.size() < kMaxApplicationPathLength;
}

bool EnsureDirectory(const std::string& path, bool raiseErrors) {
    // The inherited file-creation mask applies: nothing made here is left
    // writable by others unless the user's mask allows it.
    if (Valdrex::File::CreateDirectory(path.c_str(), true, false)) return true;
    if (Valdrex::File::IsDirectory(path.c_str()) || !raiseErrors) return true;
    if (Valdrex::GetLastError() == kCoreNoSpace) throw BootstrapperException(kVolumeFull);
    return false;
}

BootstrapOwner::BootstrapOwner(UiController* controller, BootstrapOwnerHooks hooks)
    : hooks_(std::move(hooks)), controller_(controller) {
    if (controller_ == nullptr) throw std::invalid_argument("BootstrapOwner needs its controller");
    // Steps 2 to 6: the workers, none of which talks to a peer yet.
    LocatorEnvironment environment;
    environment.applicationPath = hooks_.applicationPath;
    environment.sharedDataFolder = hooks_.sharedDataFolder;
    // The setup archive beside the program (or in its installer tome) gives
    // the locale and the disk-install location; opening the Locator also
    // switches the archive library's repair off for the run.
    environment.archives = std::make_shared<VlqSetupArchiveReader>();
    locator_ = boost::shared_ptr<Locator>(new Locator(environment));
    launchManager_ = boost::shared_ptr<LaunchManager>(new LaunchManager(locator_));
    reporter_ = hooks_.reporter ? hooks_.reporter : std::make_shared<ManagerAnalyticsReporter>();
    updater_ = hooks_.makeUpdater ? hooks_.makeUpdater(controller_, locator_) : nullptr;
    if (!updater_) updater_ = std::make_shared<UpdateHandler>(controller_, locator_, reporter_.get());
    agent_ = hooks_.makeAgentDriver ? hooks_.makeAgentDriver(launchManager_, locator_) : nullptr;
    if (!agent_) agent_ = std::make_shared<AgentManager>(launchManager_, locator_);
    if (hooks_.startAnalytics) analytics_ = std::make_shared<hcq::analytics::AnalyticsManager>();
    platform_ = hooks_.platform ? hooks_.platform : std::make_shared<SystemBootstrapPlatform>();
    // The permission repair leaves entries that only a streaming manifest
    // holds alone, and lock files while a download runs.
    PermissionStreamingQueries streamingQueries;
    streamingQueries.isStreamingInitialized = &Valdrex::Streaming::IsStreamingInitialized;
    streamingQueries.isPhysicalFile = &Valdrex::Streaming::IsPhysicalFile;
    streamingQueries.isPhysicalDirectory = &Valdrex::Streaming::IsPhysicalDirectory;
    SetPermissionStreamingQueries(streamingQueries);

    // Step 7: the options; steps 8 and 13's "Startup" come with the state
    // machine, which takes its start flags from them.
    if (hooks_.arguments.empty()) {
        launchManager_->Parse();
    } else {
        launchManager_->Parse(hooks_.arguments);
    }
    // A copy that restarted into this one hands over where its bar stood.
    if (launchManager_->GetProgressStart() > 0) {
        controller_->StartProgressAt(static_cast<float>(launchManager_->GetProgressStart()) / 100.0f);
    }
    BootstrapWorkers workers;
    workers.controller = controller_;
    workers.launchManager = launchManager_;
    workers.locator = locator_;
    workers.updater = updater_.get();
    workers.agent = agent_.get();
    workers.analytics = reporter_.get();
    workers.platform = platform_.get();
    machine_ = std::make_unique<Bootstrap>(std::move(workers));

    // Steps 9 to 12.
    SetStaticPersonalityVariant(launchManager_->GetProductType());
    // Made here, before the worker starts: GetPersonality takes no lock, and
    // the UI and the worker would otherwise both make it on first use.
    GetPersonality();
    if (hooks_.selectLanguage) hooks_.selectLanguage(locator_->GetLocale());
    LoadErrorTables();
    if (hooks_.registerCrashReporter) {
        hooks_.registerCrashReporter(locator_->GetAgentDirectory(), std::to_string(locator_->GetRunningBuild()));
    }
    runBenchmark_ = reporter_->StartBenchmark("Bootstrapper");
}

BootstrapOwner::~BootstrapOwner() {
    if (thread_ != nullptr) {
        Valdrex::Thread::Join(thread_);
        Valdrex::Thread::Release(thread_);
        thread_ = nullptr;
    }
    machine_.reset();  // its state benchmark reports first
    runBenchmark_.reset();
    agent_.reset();
    SetPersonalityFactory(nullptr);
    ReleasePersonality();
    HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Bootstrapper work completed. Shutting down.";
    FreeErrorTables();
    hcy::log::Shutdown();
    analytics_.reset();  // its worker sends what is queued, then ends
    updater_.reset();
    SetPermissionStreamingQueries({});
    reporter_.reset();  // the update handler's
    locator_.reset();
    launchManager_.reset();
}

int32_t BootstrapOwner::ThreadEntry(void* self) {
    static_cast<BootstrapOwner*>(self)->ThreadMain();
    return 0;
}

void BootstrapOwner::Start() {
    if (thread_ != nullptr) return;
    running_.store(true);
    if (!Valdrex::Thread::Create(&ThreadEntry, this, &thread_, "Bootstrapper")) {
        HCY_LOG(Log(), hcy::log::LEVEL_ERROR) << "Failed to start the Bootstrapper thread";
        thread_ = nullptr;
        running_.store(false);
        controller_->SetDone();
    }
}

bool BootstrapOwner::IsRunning() { return thread_ != nullptr && running_.load(); }
bool BootstrapOwner::IsSetupMode() { return IsSetup(*launchManager_); }

bool BootstrapOwner::RequestExit() {
    machine_->SetNextState(STATE_EXITING);
    return !running_.load();
}

void BootstrapOwner::ConfirmInstall() { agent_->ConfirmInstall(); }
void BootstrapOwner::SetInstallLocation(const std::string& path) { agent_->SetInstallLocation(path); }
void BootstrapOwner::SetCreateShortcuts(bool create) { agent_->SetCreateShortcuts(create); }
// The locale is kept before the thread starts and never changes after.
std::string BootstrapOwner::GetLocale() { return locator_->GetLocale(); }
int32_t BootstrapOwner::GetNewestAgentBuild(int32_t variantMask) { return locator_->GetNewestAgentBuild(variantMask); }
int64_t BootstrapOwner::GetAvailableDiskSpace(const std::string& installPath) {
    return machine_->GetAvailableDiskSpace(installPath);
}

int BootstrapOwner::GetElevatedExitStatus() { return machine_ ? machine_->GetElevatedExitStatus() : -1; }

bool BootstrapOwner::Guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const BootstrapperException& e) {
        PostError(e);
    } catch (const std::exception& e) {
        PostError(BootstrapperException(kOtherException, 0, {{"message", e.what()}}));
    } catch (...) {
        PostError(BootstrapperException(kOtherException, 0, {{"message", "unknown exception"}}));
    }
    return false;
}

void BootstrapOwner::ThreadMain() {
    running_.store(true);
    HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Bootstrapper thread started";
    const bool prepared = Guarded([this] {
        const std::string& application = locator_->GetApplicationPath();
        // A path that could not be read at all is one beyond the system's
        // own limit: refused the same way, never run as an empty path.
        if (application.empty() || !IsPathLengthValid(application)) throw BootstrapperException(kPathTooLong);
        DetectSharedInstall();
        CreatePlatformDirectory();
        InitializeLogging();
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Halcyra " << (IsSetupMode() ? "Setup" : "Launcher") << " "
                                             << locator_->GetRunningVersion() << " started. ";
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Running from: " << application;
        // What ties this log to its process where two copies run side by
        // side (the system's own logs say it on every line).
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Process id: " << Valdrex::Process::GetCurrentPid();
        for (const std::string& ignored : launchManager_->GetIgnoredOptions()) {
            HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
                << "Ignored the command-line option " << ignored
                << ": a run with administrator rights for a user takes its places, servers, updates and "
                   "product from its settings alone, and no error or crash on request";
        }
        Personality* personality = GetPersonality();
        HCY_LOG(Log(), hcy::log::LEVEL_INFO)
            << "Configuration: locale=" << locator_->GetLocale() << " uid=" << locator_->GetUid()
            << " productCode=" << (personality ? personality->GetProductCode() : std::string())
            << " productType=" << (personality ? personality->GetVariant() : 0);
        const std::string reporter = Valdrex::Debug::CrashReporter::Instance().GetReporterPath();
        if (reporter.empty()) {
            HCY_LOG(Log(), hcy::log::LEVEL_ERROR) << "Couldn't find error reporter.";
        } else {
            HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Crash reporter found at: " << reporter;
        }
    });
    if (prepared) {
        Guarded([this] {
            const LaunchManager& options = *launchManager_;
            if (options.GetErrorCode() > 0) {
                HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
                    << "An error code is set via command line argument. Raising that error now";
                if (options.GetErrorCode() == kAgentErrorCode) throw AgentException(options.GetAgentErrorCode());
                throw BootstrapperException(options.GetErrorCode());
            }
            if (platform_->IsUserAdmin()) {
                HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Running as admin";
            }
            // Only a session text is taken: it reaches command lines.
            if (!options.GetSession().empty() && machine_->SetSessionHash(options.GetSession())) {
                sessionHash_ = options.GetSession();
                HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Session hash found: " << sessionHash_;
            } else {
                ResolveSessionHash();
            }
            machine_->SetSessionHash(sessionHash_);
            machine_->SetSharedInstall(sharedInstall_);
            InstallAnalyticsServices();
            Personality* personality = GetPersonality();
            hcq::analytics::AnalyticsManager::Start(locator_->GetLocale(), sessionHash_, sharedInstall_,
                                                    IsSetupMode(),
                                                    personality ? personality->GetProductCode() : std::string());
            machine_->RunMainLoop();
        });
    }
    running_.store(false);
    HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Bootstrapper thread completed";
    controller_->SetDone();
}

bool BootstrapOwner::DetectSharedInstall() {
    if (locator_->IsPlatformDirectoryExplicit()) return false;
    const std::string& base = locator_->GetProcessPath().empty() || locator_->GetProcessDirectory().empty()
                                  ? locator_->GetProgramDirectory()
                                  : locator_->GetProcessDirectory();
    std::string converted = base.substr(0, 1024);
    for (char& c : converted) {
        if (c == '\\') c = '/';
    }
    static const std::string kAppsFolder = "/Apps/Halcyra";
    std::string candidate;
    const size_t at = converted.find(kAppsFolder);
    if (at != std::string::npos) {
        const std::string marker = converted.substr(0, at) + "/.agent.db";
        if (Valdrex::File::IsRegularFile(marker.c_str())) candidate = converted.substr(0, at + kAppsFolder.size());
    }
    if (candidate.empty()) {
        candidate = base;
        if (!candidate.empty() && candidate.back() != '/') candidate += '/';
        candidate += "Apps/Halcyra";
        if (candidate.size() >= 2048) return false;
    }
    if (!Valdrex::File::IsDirectory(candidate.c_str())) return false;
    sharedInstall_ = true;
    locator_->SetPlatformDirectory(candidate, false);
    hcq::analytics::AnalyticsManager::SetSessionId(sessionHash_, true);
    return true;
}

void BootstrapOwner::CreatePlatformDirectory() {
    const std::string& path = locator_->GetPlatformDirectory();
    if (Valdrex::File::IsRegularFile(path.c_str())) {
        throw BootstrapperException(kPlatformDirectoryIsFile, 0, {{"filename", path}});
    }
    // Anyone may make it first in the world-writable shared folder, or
    // make a folder above it a link: a platform folder that another user
    // owns or may change is not used, and none is made inside theirs.
    std::string reason;
    if (!Platform::CheckTrustedPlaceToMake(path, Platform::UserId(), &reason)) {
        HCY_LOG(Log(), hcy::log::LEVEL_ERROR) << "The platform folder cannot be trusted: " << reason;
        throw BootstrapperException(kPlatformDirectoryNotMade, 0, {{"directory", path}, {"reason", reason}});
    }
    if (Valdrex::File::IsDirectory(path.c_str()) || EnsureDirectory(path, true)) {
        if (!Platform::CheckTrustedFolder(path, Platform::UserId(), &reason)) {
            HCY_LOG(Log(), hcy::log::LEVEL_ERROR) << "The platform folder cannot be trusted: " << reason;
            throw BootstrapperException(kPlatformDirectoryNotMade, 0, {{"directory", path}, {"reason", reason}});
        }
        return;
    }
    if (platform_->IsUserAdmin() || !platform_->IsElevationSupported() || launchManager_->IsElevated()) {
        throw BootstrapperException(kPlatformDirectoryNotMade, 0, {{"directory", path}});
    }
    hcq::analytics::AnalyticsManager::ReportError(hcq::analytics::ErrorType(2), "Failed to create Halcyra directory",
                                                  std::string());
    machine_->RequestRestart(RESTART_ELEVATE);
}

const std::string& BootstrapOwner::GetLogDirectory() {
    if (logDirectory_.empty()) {
        const std::string& data = locator_->GetProductDataDirectory();
        logDirectory_ = data + (data.empty() || data.back() == '/' ? "" : "/") + "Logs";
        if (logDirectory_.size() > 1024) logDirectory_.resize(1024);
    }
    return logDirectory_;
}

void BootstrapOwner::InitializeLogging() {
    const std::string dir = GetLogDirectory();
    const bool elevate = machine_->CheckPathPermissions(dir, 0);
    if (elevate) machine_->RequestRestart(RESTART_ELEVATE);
    const std::string name = IsSetupMode() ? "halcyra-setup.log" : "halcyra-launcher.log";
    std::string reason;
    if (StartLogIn(OpenLogFolder(dir, &reason), name)) return;
    // A run that cannot write the tree's log folder (a user's first copy,
    // before its elevated copy repairs it; a run with root's rights that
    // meets a link there) still leaves its log, below its user's own
    // folders, and says where.
    const std::string fallback = FallbackLogFolder();
    std::string why;
    const auto keepAsMade = [](int, const char*) {};  // private, as the user's own folders are
    if (fallback.empty() ||
        !StartLogIn(Platform::OpenOrMakeTrustedFolder(fallback, Platform::UserId(), 0700, keepAsMade, &why), name)) {
        hcy::log::EnableLogging();  // no place to write: logging drops its lines quietly
        return;
    }
    const std::string where = "The log folder " + dir + " cannot be written (" +
                              (reason.empty() ? std::string("no log file could be made there") : reason) +
                              "); this run logs to " + fallback;
    HCY_LOG(Log(), hcy::log::LEVEL_WARNING) << where;
    if (elevate) {
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Asking for administrator rights to repair " << dir;
    }
    std::fprintf(stderr, "%s\n", where.c_str());
}

int BootstrapOwner::OpenLogFolder(const std::string& dir, std::string* reason) {
    if (Platform::IsAdministrator()) {
        // A file in the folder's place goes first, as below; both by
        // descriptor, through root's links alone: a link that a user left
        // in the tree must never take root's log or its clean-up.
        std::string last;
        const int holder = Platform::OpenTrustedParent(dir, Platform::UserId(), &last, nullptr);
        struct stat st;
        if (holder >= 0 && ::fstatat(holder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(holder, last.c_str(), 0);
        if (holder >= 0) ::close(holder);
        return Valdrex::File::OpenTreeFolder(dir, reason);
    }
    const bool isFile = Valdrex::File::IsRegularFile(dir.c_str());
    const bool isDirectory = Valdrex::File::IsDirectory(dir.c_str());
    if ((!isFile && !isDirectory) || (isFile && Valdrex::File::Delete(dir.c_str()))) EnsureDirectory(dir, false);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *reason = std::strerror(errno);
    return fd;
}

std::string BootstrapOwner::FallbackLogFolder() {
    // The cache folder, where crash reports go too when the tree's own
    // folder cannot take them.
    std::string cache;
    if (!Platform::FindFolder(Platform::Folder::Caches, false, &cache, nullptr)) return std::string();
    return Platform::JoinPath(Platform::JoinPath(cache, "Halcyra"), "Logs");
}

bool BootstrapOwner::StartLogIn(int folder, const std::string& name) {
    if (folder < 0) return false;
    const bool started = hcy::log::InitializeFileLoggingAt(folder, name);
    if (started) hcy::log::RemoveOldLogFilesAt(folder, {"halcyra-setup", "halcyra-launcher"});
    ::close(folder);
    return started;
}

void BootstrapOwner::ResolveSessionHash() {
    std::string hash;
    if (IsSetupMode()) {
        const std::string data = hooks_.readEmbeddedData ? hooks_.readEmbeddedData() : ReadEmbeddedData();
        if (!data.empty()) {
            try {
                json::Object object;
                json::Reader::Read(object, data);
                std::string expires;
                bool expired = false;
                if (JsonTryGet<std::string>(object, "expires_at", expires)) {
                    uint64_t limit = 0;
                    const bool number = !expires.empty() && expires.size() <= 20 &&
                                        expires.find_first_not_of("0123456789") == std::string::npos &&
                                        (limit = std::stoull(expires), true);
                    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                    expired = !number || static_cast<uint64_t>(now) >= limit;
                }
                if (!expired) JsonTryGet<std::string>(object, "session", hash);
            } catch (const std::exception&) {
                hash.clear();  // not JSON, or a number beyond 64 bits
            }
        }
    }
    if (!hash.empty() && machine_->SetSessionHash(hash)) {
        sessionHash_ = hash;
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Session hash extracted from process. hash=" << sessionHash_;
        return;
    }
    char buffer[32] = {};
    GenerateSessionHash(buffer, sizeof(buffer));
    sessionHash_ = buffer;
    HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Session hash generated. hash=" << sessionHash_;
}

void BootstrapOwner::PostError(const BootstrapperException& e) {
    // After the user's quit an error is the quit's doing: no error screen,
    // and the run ends as a quit.
    if (controller_->IsQuitRequested()) {
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Quit requested; the error is not shown: " << e;
        return;
    }
    HCY_LOG(Log(), hcy::log::LEVEL_ERROR) << "Posting exception to controller: " << e;
    const int32_t agentCode = GetAgentErrorCode(e);
    if (agentCode != 0) {
        controller_->SetError(FormatAgentErrorCode(agentCode), GetAgentErrorMessage(agentCode, e.details));
    } else {
        controller_->SetError(FormatBootstrapperErrorCode(e.code), GetBootstrapperErrorMessage(e.code, e.details));
    }
}

}  // namespace Bootstrapper
