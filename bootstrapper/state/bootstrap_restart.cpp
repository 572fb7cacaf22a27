// Restarts of the program: as the installed newer setup, as the program
// that began the run, or with administrator rights.
#include <algorithm>
#include <list>
#include <string>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/product/personality.h"
#include "bootstrapper/state/bootstrap.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "bootstrapper/update/update_driver.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kElevationImpossibleGame = 35;
constexpr int32_t kElevationImpossiblePlatformApp = 36;
constexpr int32_t kCannotLaunchElevated = 37;
constexpr int32_t kRespawnFailed = 91;

// Administrator rights are needed and cannot be had.
int32_t ElevationImpossibleCode() {
    const Personality* personality = GetPersonality();
    const bool platformApp = personality != nullptr && personality->IsPlatformApp();
    return platformApp ? kElevationImpossiblePlatformApp : kElevationImpossibleGame;
}

// Where the folders a root restart takes over begin: the shared folder
// when the platform folder lies in it, else the platform folder itself.
std::string RootRestartBase(const Locator& locator) {
    const std::string& shared = locator.GetSharedDataFolder();
    const std::string& platform = locator.GetPlatformDirectory();
    const bool inShared = !shared.empty() && platform.size() > shared.size() &&
                          platform.compare(0, shared.size(), shared) == 0 && platform[shared.size()] == '/';
    return inShared ? shared : platform;
}

}  // namespace

void Bootstrap::RequestRestart(RestartReason reason) {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_DEBUG)
        << "Restart triggered with reason: " << GetRestartReasonName(reason);
    nextState_.store(STATE_TRIGGER_RESTART);
    restartReason_ = reason;
}

void Bootstrap::PerformRestart() {
    LaunchManager& options = *w_.launchManager;
    if (!w_.locator->IsInstallerTomeMissing()) {
        options.SetOption(OPTION_TOMEPATH, w_.locator->GetInstallerTomePath(), true);
    }
    if (!sessionHash_.empty()) options.SetOption(OPTION_SESSION, sessionHash_, true);
    // The next copy's bar starts where this one's stands (the percent shown).
    const int32_t shown = static_cast<int32_t>(w_.controller->GetProgress() * 100.0f);
    if (shown > 0) options.SetOption(OPTION_PROGRESS, std::to_string(std::min(shown, 100)), true);

    std::string path;
    bool elevate = false;
    const std::string& processPath = w_.locator->GetProcessPath();
    switch (restartReason_) {
        case RESTART_ELEVATE:
            if (options.IsElevated() || !w_.platform->IsElevationSupported()) {
                if (!w_.platform->CanLaunchElevated()) throw BootstrapperException(kCannotLaunchElevated);
                throw BootstrapperException(ElevationImpossibleCode());
            }
            w_.controller->SetHold();
            path = w_.locator->GetApplicationPath();
            elevate = true;
            break;
        case RESTART_RUN_ORIGINAL:
            if (!CanRestartOriginal()) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "No other copy started this run; going on without a restart.";
                nextState_.store(STATE_EXTRACT_AGENT);
                return;
            }
            if (w_.platform->IsUserAdmin()) w_.platform->KeepForRootRestart(RootRestartBase(*w_.locator), path);
            path = processPath;
            options.SetOption(OPTION_MFILURL, w_.updater->GetManifestUrl(), true);
            options.SetOption(OPTION_LATESTVERSION, std::to_string(w_.updater->GetLatestBuild()), true);
            // Spawned: this copy may still be running when the original
            // checks for a second instance.
            options.SetOption(OPTION_SPAWNED, "", true);
            break;
        case RESTART_RUN_SETUP:
        default:
            path = w_.locator->GetSetupAppPath();
            // Read as it is now, before anything is changed for it: never a
            // step back to an older build, nor into one as old as this
            // program.
            if (const int32_t build = w_.platform->GetAppBundleBuild(path); build <= w_.locator->GetRunningBuild()) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "The installed setup is build " << build << ", not newer than this build "
                    << w_.locator->GetRunningBuild() << "; going on without a restart. path=" << path;
                nextState_.store(STATE_EXTRACT_AGENT);
                return;
            }
            // A run as root for root restarts with root's rights, so the
            // newer setup it extracted becomes root's alone first (the
            // restart refuses anything else). A run for a user restarts as
            // that user: the tree it shared lets the newer setup go on
            // without the rights.
            if (w_.platform->IsUserAdmin() && w_.platform->GetCurrentUserId() == "0") {
                w_.platform->KeepForRootRestart(RootRestartBase(*w_.locator), path);
            } else {
                // It runs as the run's user: never a setup that someone
                // that user does not trust could have planted or changed.
                std::string why;
                if (!w_.platform->MayStart(path, &why)) {
                    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                        << "The installed setup is not restarted into: " << why
                        << "; going on without a restart. path=" << path;
                    nextState_.store(STATE_EXTRACT_AGENT);
                    return;
                }
                options.EraseOption(OPTION_ELEVATED);
            }
            // "--processpath" marks the new copy as spawned already.
            options.SetOption(OPTION_PROCESSPATH, processPath.empty() ? w_.locator->GetApplicationPath() : processPath,
                              true);
            break;
    }
    if (!Respawn(path, elevate)) {
        if (elevate && !w_.platform->CanLaunchElevated()) throw BootstrapperException(kCannotLaunchElevated);
        throw BootstrapperException(kRespawnFailed);
    }
    nextState_.store(STATE_EXITING);
}

bool Bootstrap::Respawn(const std::string& path, bool elevate) {
    if (elevate) w_.launchManager->SetOption(OPTION_ELEVATED, "", true);
    std::list<std::string> arguments;
    w_.launchManager->BuildArgumentList(arguments);
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
        << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
        << " arguments=" << FormatArgumentList(arguments);
    if (!elevate) return w_.platform->Launch(path, arguments, false);
    // The elevated copy does the rest of the road while this run's window
    // is hidden (the hold); this run waits for its end whatever is asked
    // meanwhile, so that its exit status is the elevated copy's: ending
    // first would report an end while the install goes on.
    bool quitSeen = false;
    auto keepWaiting = [this, &quitSeen] {
        if (!quitSeen && w_.controller->IsQuitRequested()) {
            quitSeen = true;
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
                << "Quit asked while the elevated copy runs; this run ends when it does.";
        }
        return false;
    };
    int status = -1;
    switch (w_.platform->RunElevated(path, arguments, keepWaiting, &status)) {
        case BootstrapPlatform::ElevatedRun::Finished:
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "The elevated copy ended with status " << status;
            elevatedExitStatus_.store(status);
            return true;
        case BootstrapPlatform::ElevatedRun::Refused:
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                << "The administrator request was not granted; the setup cannot go on without it.";
            throw BootstrapperException(ElevationImpossibleCode());
        case BootstrapPlatform::ElevatedRun::Stopped:  // never asked to stop
        case BootstrapPlatform::ElevatedRun::Failed:
            break;
    }
    return false;
}

}  // namespace Bootstrapper
