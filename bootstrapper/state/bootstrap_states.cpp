// The state handlers of the bootstrap state machine.
#include <strings.h>

#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/locale/locale_region.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/product/personality.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/state/bootstrap.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "bootstrapper/update/update_driver.h"
#include "core/file/path.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kAnotherUserCode = 10;
constexpr int32_t kAnotherInstanceCode = 11;

auto& Log() { return hcy::log::MainSource(); }

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the C locale
// of the process.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Ends in one of three ways: STATE_EXITING when another copy runs or the count fails, an elevated
// restart when a folder needs rights this run lacks, else STATE_UPDATE_BOOTSTRAPPER.
void Bootstrap::CheckEnvironment() {
    const LaunchManager& options = *w_.launchManager;
    // A spawned or elevated copy skips the count, because the copy that started it may still be
    // running (Respawn waits for the elevated one) and would be taken for a rival.
    if (!options.IsSpawned() && !options.IsElevated() && IsSetupMode()) {
        const std::string name = Valdrex::File::GetFileName(w_.locator->GetApplicationPath().c_str());
        int32_t others = 0;
        if (!w_.platform->CountOtherInstances(name, &others)) {
            HCY_LOG(Log(), hcy::log::LEVEL_ERROR)
                << "Failed to check if another instance of bootstrapper is running. Shutting down...";
            nextState_.store(STATE_EXITING);
            return;
        }
        if (others > 0) {
            HCY_LOG(Log(), hcy::log::LEVEL_WARNING) << "Another instance of bootstrapper is running. Shutting down...";
            nextState_.store(STATE_EXITING);
            // A shared install ends quietly through the state stored above; any other run throws
            // code 11 instead.
            if (!sharedInstall_) throw BootstrapperException(kAnotherInstanceCode);
            return;
        }
    }

    bool elevationAsked = false;
    for (const PermissionCheckPath& entry : w_.locator->GetPermissionCheckPaths()) {
        HCY_LOG(Log(), hcy::log::LEVEL_DEBUG)
            << "Checking permissions on path: " << entry.path << " depth=" << entry.depth;
        // The first path that needs more rights ends the walk, since one elevated restart serves
        // for all of them. The elevated copy walks the list again from the start.
        if (CheckPathPermissions(entry.path, entry.depth)) {
            elevationAsked = true;
            break;
        }
    }

    // A run for a user asks for the rights only where it must write what
    // its user cannot: a tree of root's, or one that is not the group's
    // (the walk above failed on it), and a platform folder that is not
    // root's yet (the user's first copy made it), which root's runs would
    // refuse to trust. A shared tree whose group the user is in needs none.
    const std::string& platformDirectory = w_.locator->GetPlatformDirectory();
    if (!elevationAsked && !w_.platform->IsUserAdmin() && !options.IsElevated() &&
        w_.platform->IsElevationSupported() && !platformDirectory.empty() &&
        !w_.platform->IsRootsFolder(platformDirectory)) {
        HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
            << "The platform folder is not root's yet and elevation is required. path=" << platformDirectory;
        elevationAsked = true;
    }
    if (!options.IsSpawned() && IsSetupMode() && w_.platform->IsUserAdmin()) {
        HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (elevationAsked) {
        // Only records the reason and the next state; PerformRestart does the work later, and
        // throws there if the rights cannot be had.
        RequestRestart(RESTART_ELEVATE);
    } else {
        nextState_.store(STATE_UPDATE_BOOTSTRAPPER);
    }
}

// Returns true only when the check failed and a restart with more rights is possible. False
// therefore covers two cases: the path is in order, or it could not be repaired and this run can
// gain no further rights. The second is logged and the run goes on.
bool Bootstrap::CheckPathPermissions(const std::string& path, int32_t depth) {
    if (w_.platform->CheckAndRepairPermissions(path, depth, w_.launchManager->IsElevated())) return false;
    if (!w_.platform->IsUserAdmin() && w_.platform->IsElevationSupported() && !w_.launchManager->IsElevated()) {
        HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    HCY_LOG(Log(), hcy::log::LEVEL_WARNING) << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

// Asked by UpdateBootstrapper before it requests the restart and again by PerformRestart before it
// acts. The plain text comparison comes first; IsSamePath then covers two different spellings of
// one program.
bool Bootstrap::CanRestartOriginal() {
    // Restarting "this one" instead would find the same update and restart
    // again, for ever.
    const std::string& original = w_.locator->GetProcessPath();
    const std::string& self = w_.locator->GetApplicationPath();
    return !original.empty() && original != self && w_.platform->PathExists(original) &&
           !w_.platform->IsSamePath(original, self);
}

// Queries for a newer setup when allowed, installs it unless this program runs from the very
// folder to be replaced, then decides on a restart. Every road without a restart leads to
// STATE_EXTRACT_AGENT.
void Bootstrap::UpdateBootstrapper() {
    const LaunchManager& options = *w_.launchManager;
    bool setupInstalled = false;
    if (selfUpdateAllowed_) {
        // Set before the query, so that a query that throws still counts as made: RetrySelfUpdate
        // then throws the exception on instead of sending the run back here. ExtractAgent also
        // reads it to avoid a second query.
        selfUpdateQueried_ = true;
        HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Checking patch service for bootstrapper updates.";
        w_.updater->QueryPatchService(options.GetMfilUrl(), options.GetLatestVersion());
        if (w_.updater->IsBootstrapperUpdateAvailable()) {
            const std::string& program = w_.locator->GetProgramDirectory();
            const std::string& installed = w_.locator->GetProductDataDirectory();
            // Letter case is ignored, so /Data/Setup and /data/setup count as the same folder.
            const bool runningInstalled =
                program.size() == installed.size() && strcasecmp(program.c_str(), installed.c_str()) == 0;
            if (runningInstalled && CanRestartOriginal()) {
                HCY_LOG(Log(), hcy::log::LEVEL_INFO)
                    << "We need to patch the version that is running. Restarting from another location...";
                RequestRestart(RESTART_RUN_ORIGINAL);
                // Nothing is downloaded on this road. PerformRestart hands the manifest URL and
                // the latest build to the original program as options.
                return;
            }
            if (runningInstalled) {
                HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
                    << "We need to patch the version that is running, but no other copy started it. "
                       "Going on with this one.";
            } else {
                setupInstalled = true;
                w_.updater->DownloadAndExtractSetup();
                w_.analytics->ReportSelfPatch(w_.updater->GetManifestUrl(),
                                              w_.platform->GetAppBundleBuild(w_.locator->GetSetupAppPath()));
                // Respawn builds the new copy's arguments from these options, so a forced update
                // left in place would be passed on and asked for again.
                w_.launchManager->EraseOption(OPTION_FORCEUPDATE);
            }
        } else {
            HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "We are currently up to date.";
        }
    }
    // Asked even when the query above was skipped. The test for the running program must come
    // before the plain restart, which would otherwise take its place.
    if (w_.updater->IsRestartRequired() && IsRunningInstalledSetup()) {
        // Its bundle claims a newer build than this program has: starting it
        // again would find the same and restart for ever.
        HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
            << "The installed setup is the running program but names a newer build than "
            << w_.locator->GetRunningBuild() << ". Going on with this one.";
        nextState_.store(STATE_EXTRACT_AGENT);
    } else if (w_.updater->IsRestartRequired()) {
        // PerformRestart reads the installed build again and goes on to STATE_EXTRACT_AGENT
        // without a restart if it is not newer than the running one.
        RequestRestart(RESTART_RUN_SETUP);
    } else {
        if (setupInstalled) {
            HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
                << "The setup package installed build " << w_.platform->GetAppBundleBuild(w_.locator->GetSetupAppPath())
                << ", not newer than this build " << w_.locator->GetRunningBuild()
                << " (build " << w_.updater->GetLatestBuild() << " was announced); no restart into it.";
        }
        nextState_.store(STATE_EXTRACT_AGENT);
    }
}

// An unknown (empty) path on either side counts as not the same program. Equal text settles the
// question without asking the platform.
bool Bootstrap::IsRunningInstalledSetup() {
    const std::string& installed = w_.locator->GetSetupAppPath();
    const std::string& self = w_.locator->GetApplicationPath();
    return !installed.empty() && !self.empty() &&
           (installed == self || w_.platform->IsSamePath(installed, self));
}

// A missing agent is fetched in every mode, an outdated one only in setup mode. When
// RecoverAgentFailure sends the run here for a verified reinstall and neither holds, nothing is
// installed; the next agent failure finds verifyAgentInstall_ set and moves on to the self-update.
void Bootstrap::ExtractAgent() {
    const LaunchManager& options = *w_.launchManager;
    bool wanted = false;
    if (w_.updater->IsAgentMissing()) {
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Agent is missing. Will download Agent.";
        wanted = true;
    } else if (IsSetupMode() && w_.updater->IsAgentOutdated()) {
        HCY_LOG(Log(), hcy::log::LEVEL_INFO)
            << "The installed agent is older than the one remotely available. Will download Agent.";
        wanted = true;
    }
    if (wanted) {
        // An answer already fetched for the self-update serves here too. The flag is not set by
        // this query, so RetrySelfUpdate can still send the run to its own update later.
        if (!selfUpdateQueried_) {
            HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Checking patch service for agent updates.";
            w_.updater->QueryPatchService(options.GetMfilUrl(), options.GetLatestVersion());
        }
        agentInstalled_ = w_.updater->InstallAgent(verifyAgentInstall_);
        // Set whether or not the install succeeded, so UpdateAgent will run its update. It also
        // tells RecoverClientFailure that an agent update is no longer a fresh remedy.
        agentUpdateWanted_ = true;
        // Verified on every attempt and never intact: no agent is started
        // from files that are not the package's.
        if (!agentInstalled_ && verifyAgentInstall_ && !w_.controller->IsQuitRequested()) {
            HCY_LOG(Log(), hcy::log::LEVEL_ERROR)
                << "The agent package could not be installed intact; no agent is started from it.";
            throw BootstrapperException(kDamagedPackageCode);
        }
    }
    // An administrator or an elevated copy goes on even if this check fails, which keeps the
    // elevated copy from asking for another restart.
    if (!w_.platform->CheckImageFileExecutionOptions() && !w_.platform->IsUserAdmin() && !options.IsElevated()) {
        HCY_LOG(Log(), hcy::log::LEVEL_INFO) << "Elevation required: Restarting to fix Image File Execution options.";
        RequestRestart(RESTART_ELEVATE);
        return;
    }
    nextState_.store(STATE_START_AGENT);
}

void Bootstrap::CheckAgent() {
    // The normal way on, stored first; the cases below replace it. For an unreachable agent that
    // is done by RecoverAgentFailure, which HandleException calls for this code whatever the
    // state.
    nextState_.store(STATE_UPDATE_AGENT);
    const std::string agentUser = w_.agent->GetAgentUserId();
    if (agentUser.empty()) {
        // No agent answered (none was installed, it failed to start, or it
        // would not name its user, which the agent client refuses alike):
        // nothing is known of another user, and nothing can be done with it.
        HCY_LOG(Log(), hcy::log::LEVEL_WARNING) << "No agent could be reached; it named no user.";
        throw BootstrapperException(kAgentUnreachableCode);
    }
    // User ids are compared as text. A shared install exits quietly on a mismatch, any other run
    // throws code 10.
    if (agentUser != w_.platform->GetCurrentUserId()) {
        HCY_LOG(Log(), hcy::log::LEVEL_WARNING)
            << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
        nextState_.store(STATE_EXITING);
        if (!sharedInstall_) throw BootstrapperException(kAnotherUserCode);
    }
}

void Bootstrap::UpdateAgent() {
    if (agentUpdateWanted_ && !agentUpdateDone_) {
        // Marked done before the call, so an update that throws is not run again:
        // RecoverAgentUpdateFailure goes on to the client check without it. When a client failure
        // first asks for an agent update, none was wanted before, so this flag is still false and
        // the update runs.
        agentUpdateDone_ = true;
        w_.agent->UpdateAgent(*w_.controller);
    }
    nextState_.store(STATE_CHECK_CLIENT);
}

void Bootstrap::CheckClient() {
    if (!w_.agent->IsClientInstalled(*w_.controller)) {
        // A client that is not installed is first looked for and registered, and only then
        // installed: the first visit goes to STATE_CHECK_UNREGISTERED_CLIENT, which comes back
        // here, and the second goes to STATE_INSTALL_CLIENT.
        nextState_.store(unregisteredCheckDone_ ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
        return;
    }
    // The order of the tests matters. An update already running is followed even if none was
    // wanted, while a running client session is launched into rather than updated.
    if (w_.agent->IsClientUpdateRunning()) {
        HCY_LOG(Log(), hcy::log::LEVEL_DEBUG)
            << "An update is in progress. Transitioning to update state to track the update.";
        nextState_.store(STATE_UPDATE_CLIENT);
    } else if (w_.agent->IsClientSessionRunning() || !clientUpdateWanted_) {
        nextState_.store(STATE_LAUNCH_CLIENT);
    } else {
        nextState_.store(STATE_UPDATE_CLIENT);
    }
}

void Bootstrap::UpdateClient() {
    if (!clientUpdateDone_) {
        // Set before the call, so a failed update counts as the run's one attempt.
        // RecoverClientUpdateFailure then tries a launch without it, and if that launch fails too,
        // RecoverLaunchFailure sees the flag and turns to the agent instead of coming back here.
        clientUpdateDone_ = true;
        w_.agent->UpdateClient(*w_.controller);
    } else {
        HCY_LOG(Log(), hcy::log::LEVEL_DEBUG) << "Already updated client. Skipping update";
    }
    nextState_.store(STATE_LAUNCH_CLIENT);
}

// Picks the folder to register a client from. A shared install uses the given client folder or a
// default inside the platform folder; the platform app uses the folder of the program that began
// the run, or its own if none did. In setup mode, and for other products, the path stays empty and
// the product name is used.
void Bootstrap::CheckUnregisteredClient() {
    std::string path;
    if (!IsSetupMode()) {
        if (sharedInstall_) {
            path = w_.launchManager->GetClientDir();
            if (path.empty()) {
                char buffer[1025];
                Valdrex::File::Join(buffer, sizeof buffer, w_.locator->GetPlatformDirectory().c_str(),
                                    "Halcyra.app/Contents");
                path = buffer;
            }
        } else if (const Personality* personality = GetPersonality(); personality && personality->IsPlatformApp()) {
            path = w_.locator->GetProcessPath().empty() ? w_.locator->GetProgramDirectory()
                                                        : w_.locator->GetProcessDirectory();
        }
    }
    if (!path.empty()) {
        w_.agent->RegisterClientAt(*w_.controller, path);
    } else {
        w_.agent->RegisterClient(*w_.controller, w_.locator->GetPlatformProductName());
    }
    // Reached only when registration did not throw. After a failure the flag stays false, so
    // CheckClient sends the run here again until RecoverUnregisteredCheckFailure has used up its
    // retries.
    unregisteredCheckDone_ = true;
    nextState_.store(STATE_CHECK_CLIENT);
}

// The location stays empty unless the setup archive carries the platform. HandleException has no
// recovery of its own for this state: apart from an unreachable agent, a failure here is thrown
// on.
void Bootstrap::InstallClient() {
    const std::string locale = w_.locator->GetLocale();
    const std::string region = Lower(GetRegionForLocale(locale));
    std::string location;
    if (w_.locator->SetupArchiveContainsPlatform()) location = w_.locator->GetSetupArchiveLocation();
    w_.agent->InstallClient(*w_.controller, w_.locator->GetPatchUrl(), w_.locator->GetPlatformProductName(), locale,
                            region, sharedInstall_, location);
    nextState_.store(STATE_UPDATE_CLIENT);
}

void Bootstrap::LaunchClient() {
    w_.controller->SetProgress(ZONE_DONE, 0.0f);
    w_.agent->LaunchClient(IsSetupMode());
    // Reached only if the launch did not throw. After a failed launch the progress stays at the
    // start of the zone and RecoverLaunchFailure chooses the next state.
    w_.controller->SetProgress(ZONE_DONE, 1.0f);
    nextState_.store(STATE_EXITING);
}

}  // namespace Bootstrapper
