#include "bootstrapper/state/bootstrap_platform.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bootstrapper/crash/permission_repair.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "core/error/error.h"
#include "core/file/file_access.h"
#include "core/file/file_api.h"
#include "core/file/platform_tree.h"
#include "core/process/process.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/process_elevate.h"
#include "platform/process_spawn.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Bootstrapper {
namespace {

struct InstanceCount {
    int32_t self;
    int32_t others;
};

void CountInstance(const char*, int32_t pid, void* userData) {
    auto* count = static_cast<InstanceCount*>(userData);
    if (pid != count->self) ++count->others;
}

// Logs the newest record a failed launch left after `depth`, its reason.
void LogLaunchFailure(int32_t depth) {
    if (const Valdrex::ErrorChain* newest = Valdrex::ErrorsSince(depth)) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR) << "Launch failed: " << newest->message;
    }
}

}  // namespace

bool SystemBootstrapPlatform::IsUserAdmin() { return Bootstrapper::IsUserAdmin(); }
bool SystemBootstrapPlatform::IsElevationSupported() { return Bootstrapper::IsElevationSupported(); }
bool SystemBootstrapPlatform::CanLaunchElevated() { return Bootstrapper::CanLaunchElevated(); }
bool SystemBootstrapPlatform::CheckImageFileExecutionOptions() {
    return Bootstrapper::CheckImageFileExecutionOptions();
}
std::string SystemBootstrapPlatform::GetCurrentUserId() { return Bootstrapper::GetCurrentUserId(); }

bool SystemBootstrapPlatform::CheckAndRepairPermissions(const std::string& path, int32_t depth, bool elevated) {
    return Bootstrapper::CheckAndRepairPermissions(path, depth, elevated, PermissionFilter());
}

bool BootstrapPlatform::IsRootsFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

bool SystemBootstrapPlatform::CountOtherInstances(const std::string& bundleName, int32_t* count) {
    InstanceCount counted{Valdrex::Process::GetCurrentPid(), 0};
    if (!Valdrex::Process::ForEachRunningBundle(bundleName.c_str(), &CountInstance, &counted)) return false;
    *count = counted.others;
    return true;
}

bool SystemBootstrapPlatform::Launch(const std::string& path, const std::list<std::string>& arguments,
                                     bool elevate) {
    // A run for root keeps root's rights; one for a user starts the program
    // as that user (the shared tree lets them go on without the rights).
    if (!elevate && Platform::IsAdministrator() && Platform::UserId() == 0) {
        return RestartWithRootsRights(path, arguments);
    }
    Valdrex::Process::LaunchOptions options;
    options.arguments.assign(arguments.begin(), arguments.end());
    options.elevation = elevate ? Valdrex::Process::ELEVATION_ALWAYS : Valdrex::Process::ELEVATION_NEVER;
    const int32_t depth = Valdrex::ErrorDepth();
    if (Valdrex::Process::Launch(path.c_str(), options, nullptr)) return true;
    // What the launcher recorded (a missing elevation helper names its
    // setting), so that the log says why the restart failed.
    LogLaunchFailure(depth);
    return false;
}

bool SystemBootstrapPlatform::RestartWithRootsRights(const std::string& path,
                                                     const std::list<std::string>& arguments) {
    // The restart keeps the run's rights (as the user it would lose what the
    // elevation was for), so it starts only a program that root alone can
    // change: not the user's own download, nor a tree the group shares.
    std::string executable, reason;
    if (!Platform::CheckRootOnlyProgram(path, &executable, &reason)) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
            << "Launch failed: " << path << " is not started with administrator rights: " << reason;
        return false;
    }
    Platform::SpawnRequest request;
    request.program = executable;
    request.arguments.assign(arguments.begin(), arguments.end());
    request.nullInput = true;
    request.newSession = true;
    request.keepAdministratorRights = true;
    int errorNumber = 0;
    if (Platform::Spawn(request, &errorNumber)) return true;
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
        << "Launch failed: cannot start " << executable << ": " << std::strerror(errorNumber);
    return false;
}

BootstrapPlatform::ElevatedRun SystemBootstrapPlatform::RunElevated(const std::string& path,
                                                                    const std::list<std::string>& arguments,
                                                                    const std::function<bool()>& stop,
                                                                    int* exitStatus) {
    using namespace Valdrex::Process;
    // The monitor tells the end; the wait asks `stop` between its steps.
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    } ended;
    LaunchOptions options;
    options.arguments.assign(arguments.begin(), arguments.end());
    options.elevation = ELEVATION_ALWAYS;
    options.onExitArgument = &ended;
    options.onExit = [](void* argument) {
        auto* state = static_cast<Ended*>(argument);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    };
    LaunchResult result;
    const int32_t depth = Valdrex::ErrorDepth();
    if (!Valdrex::Process::Launch(path.c_str(), options, &result)) {
        ReleaseLaunchResult(&result);
        // What the helper answered (its status) or why it did not start.
        LogLaunchFailure(depth);
        const int32_t error = result.error.load();
        // pkexec answers 127 for a refused authorisation as for any failure
        // to obtain one: either way this user got no administrator rights.
        if (error == LAUNCH_ERROR_NOT_AUTHORIZED ||
            (error == LAUNCH_ERROR_FAILED && result.exitCode.load() == Platform::kElevationFailedExit)) {
            return ElevatedRun::Refused;
        }
        return error == LAUNCH_ERROR_ABORTED ? ElevatedRun::Stopped : ElevatedRun::Failed;
    }
    bool stopped = false;
    {
        // Woken by the end, and by every quit, which asks `stop`.
        std::unique_lock<std::mutex> lock(ended.mutex);
        stopped = Valdrex::RunControl::WaitUntil(
                      lock, ended.changed, Valdrex::RunControl::kNoDeadline, [&ended] { return ended.ended; },
                      [&stop] { return stop && stop(); }) == Valdrex::RunControl::WaitEnd::kQuit;
    }
    ReleaseLaunchResult(&result);
    if (stopped) return ElevatedRun::Stopped;
    if (exitStatus != nullptr) *exitStatus = result.exitCode.load();
    return ElevatedRun::Finished;
}

bool SystemBootstrapPlatform::KeepForRootRestart(const std::string& base, const std::string& path) {
    std::string reason;
    if (Valdrex::File::KeepTreeForRoot(base, path, Platform::UserId(), &reason)) return true;
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
        << "The restart target could not be kept for administrator rights: " << reason;
    return false;
}

bool SystemBootstrapPlatform::MayStart(const std::string& path, std::string* reason) {
    return Valdrex::File::PlatformTree::MayStart(path, Valdrex::File::PlatformTree::TrustOfThisRun(), nullptr, reason);
}

uint64_t SystemBootstrapPlatform::GetFreeSpace(const std::string& path) {
    return Valdrex::File::GetFreeSpace(path.c_str());
}

bool SystemBootstrapPlatform::IsSamePath(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SystemBootstrapPlatform::PathExists(const std::string& path) {
    return !path.empty() && Valdrex::File::GetPathType(path.c_str()) != Valdrex::File::PATH_NONE;
}

int32_t SystemBootstrapPlatform::GetAppBundleBuild(const std::string& path) {
    int32_t version[4] = {0, 0, 0, 0};
    return Bootstrapper::GetAppBundleVersion(path, version) ? version[3] : -1;
}

}  // namespace Bootstrapper
