// The Bootstrap object of the program: owns every worker of the run (the
// options, the Locator, the update handler, the agent driver, analytics
// and the state machine), runs the "Bootstrapper" thread that prepares the
// platform directory and the log file, writes the start-up lines, decides
// the session hash and runs the state machine, and hands every error that
// reaches that thread to the controller's error screen.
//
// The UI makes it through its Bootstrap factory (ui_link/bootstrap_interface.h)
// and talks to it from the main thread; everything else happens on the
// "Bootstrapper" thread. The construction and destruction orders are fixed
// (see the .cpp): the options are parsed before the personality, the
// language and the error tables are chosen, and the log is shut down last.
//
// Tests put scripted workers and their own paths in through
// BootstrapOwnerHooks and run this same thread body.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/ui_link/bootstrap_interface.h"

namespace Valdrex {
namespace Thread {
struct ThreadHandle;
}
}  // namespace Valdrex

namespace hcq {
namespace analytics {
class AnalyticsManager;
}
}  // namespace hcq

namespace Bootstrapper {

class AgentDriver;
class AnalyticsReporter;
class Bootstrap;
class BootstrapPlatform;
class BootstrapperException;
class BenchmarkScope;
class LaunchManager;
class Locator;
class UiController;
class UpdateDriver;

// Application paths of this length or more are refused (code 90).
constexpr size_t kMaxApplicationPathLength = 1024;

struct BootstrapOwnerHooks {
    // The command line, the program path first; empty: the process's own.
    std::vector<std::string> arguments;
    // The application path and shared data folder the Locator starts from;
    // empty: the main bundle's and the setting's.
    std::string applicationPath;
    std::string sharedDataFolder;
    // Selects the UI's language for the Locator's locale (the localisation
    // table lives in the UI, above this module).
    std::function<void(const std::string& locale)> selectLanguage;
    // The update handler and the agent driver; null factories give the
    // real ones. A test may hand in workers it keeps (a shared pointer that
    // owns nothing); they must outlive the owner.
    std::function<std::shared_ptr<UpdateDriver>(UiController*, const boost::shared_ptr<Locator>&)> makeUpdater;
    std::function<std::shared_ptr<AgentDriver>(const boost::shared_ptr<LaunchManager>&,
                                               const boost::shared_ptr<Locator>&)>
        makeAgentDriver;
    // What the state machine and the update handler report; null: the
    // analytics manager's reporter.
    std::shared_ptr<AnalyticsReporter> reporter;
    // The system calls of the state machine; null: the real ones.
    std::shared_ptr<BootstrapPlatform> platform;
    // The real run starts the analytics manager (its worker sends to the
    // report intake and the pixel); tests leave it out.
    bool startAnalytics = true;
    // Looks for the error reporter and installs the crash handler; null
    // skips it (tests: the handler is process-wide).
    std::function<bool(const std::string& folder, const std::string& version)> registerCrashReporter;
    // The embedded data of the setup program; null: the real one.
    std::function<std::string()> readEmbeddedData;
};

// The hooks of the real program.
BootstrapOwnerHooks ProgramHooks();

// Makes `path` with its parents (under the inherited file-creation mask).
// True when made, already a directory, or `raiseErrors` is false; throws
// code 12 when the volume is full.
bool EnsureDirectory(const std::string& path, bool raiseErrors);
bool IsPathLengthValid(const std::string& applicationPath);

class BootstrapOwner : public BootstrapInterface {
public:
    BootstrapOwner(UiController* controller, BootstrapOwnerHooks hooks);
    ~BootstrapOwner() override;
    BootstrapOwner(const BootstrapOwner&) = delete;
    BootstrapOwner& operator=(const BootstrapOwner&) = delete;

    // BootstrapInterface (main thread).
    void Start() override;
    bool IsRunning() override;
    bool IsSetupMode() override;
    bool RequestExit() override;
    void ConfirmInstall() override;
    void SetInstallLocation(const std::string& path) override;
    void SetCreateShortcuts(bool create) override;
    std::string GetLocale() override;
    int32_t GetNewestAgentBuild(int32_t variantMask) override;
    int64_t GetAvailableDiskSpace(const std::string& installPath) override;
    int GetElevatedExitStatus() override;

    bool IsSharedInstall() const { return sharedInstall_; }
    const std::string& GetSessionHash() const { return sessionHash_; }
    const std::string& GetLogDirectory();
    Locator& GetLocator() { return *locator_; }
    LaunchManager& GetLaunchManager() { return *launchManager_; }
    Bootstrap& GetStateMachine() { return *machine_; }

    // The body of the "Bootstrapper" thread that Start makes: the path
    // check, the shared installation, the platform folder and the log, the
    // start-up lines, then the command-line error or the session hash,
    // analytics and the state machine. Every error is posted to the
    // controller; the controller's done flag is set last.
    void ThreadMain();

private:
    static int32_t ThreadEntry(void* self);
    bool DetectSharedInstall();
    void CreatePlatformDirectory();
    void InitializeLogging();
    // The log folder, opened as this run may write in it; -1 with the
    // reason when it cannot be reached.
    static int OpenLogFolder(const std::string& dir, std::string* reason);
    // Where a run that cannot write the log folder logs: "Halcyra/Logs" in
    // its user's cache folder; empty when there is none.
    static std::string FallbackLogFolder();
    // Starts the run's log and its clean-up in the open folder, which it
    // closes; false when no log file could be made there.
    static bool StartLogIn(int folder, const std::string& name);
    void ResolveSessionHash();
    void PostError(const BootstrapperException& e);
    // Runs `body`; every exception is posted. False when one was.
    bool Guarded(const std::function<void()>& body);

    BootstrapOwnerHooks hooks_;
    UiController* controller_;
    boost::shared_ptr<Locator> locator_;
    boost::shared_ptr<LaunchManager> launchManager_;
    std::shared_ptr<UpdateDriver> updater_;
    std::shared_ptr<AgentDriver> agent_;
    std::shared_ptr<hcq::analytics::AnalyticsManager> analytics_;
    std::shared_ptr<AnalyticsReporter> reporter_;
    std::shared_ptr<BootstrapPlatform> platform_;
    std::unique_ptr<Bootstrap> machine_;
    std::unique_ptr<BenchmarkScope> runBenchmark_;
    std::string logDirectory_;
    std::string sessionHash_;
    bool sharedInstall_ = false;
    Valdrex::Thread::ThreadHandle* thread_ = nullptr;
    std::atomic<bool> running_{false};
};

}  // namespace Bootstrapper
