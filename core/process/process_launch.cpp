/*
 * Turns a path and LaunchOptions into a running process. Launch checks the path, finds the
 * executable and passes it to one of three starters: elevated, task or application. A starter that
 * succeeds calls Detail::StartMonitor, which, given a LaunchResult, starts a thread that keeps
 * writing to it, so the result must stay alive until ReleaseLaunchResult has joined that thread.
 * The wrappers near the end keep the result on their own stack and release it before they return.
 * The rights check and the elevation time-out are atomics shared by all launches and can be
 * replaced through Detail.
 */
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/process/process.h"
#include "core/process/process_monitor.h"
#include "platform/bundle.h"
#include "platform/process_elevate.h"
#include "platform/process_list.h"
#include "platform/user.h"

namespace Valdrex {
namespace Process {

namespace {

constexpr size_t kPathCapacity = 1024;
void RecordLaunchError(const std::string& message) {
    RecordError(LAUNCH_ERROR_FAILED, message.c_str(), ERROR_SOURCE_PROCESS);
}

// realpath follows symbolic links, so two spellings of one file compare equal. If it fails, for
// instance on a missing file, the path comes back unchanged.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// A running copy of `executable` that this user may see, for reuse.
pid_t FindRunningCopy(const std::string& executable) {
    const std::string wanted = Resolved(executable);
    const pid_t self = Platform::CurrentProcessId();
    for (const Platform::RunningProcess& process : Platform::ListRunningProcesses()) {
        // Our own process is skipped, so a program that launches its own executable with reuse
        // does not get itself back. The first match in list order wins.
        if (process.pid != self && process.executable == wanted) return process.pid;
    }
    return -1;
}

// Loaded once per hand-over to the helper, so a change reaches the next elevated launch and not
// one that is already waiting.
std::atomic<uint32_t> g_elevationTimeoutMs{Platform::kElevationHandOverTimeoutMs};
std::atomic<Detail::RightsCheck> g_rightsCheck{nullptr};

bool HasAdministratorRights() {
    // One load keeps the tested pointer and the called pointer the same, even if SetRightsCheck
    // runs in between. Null selects the platform's own check.
    const Detail::RightsCheck check = g_rightsCheck.load();
    return check != nullptr ? check() : Platform::IsAdministrator();
}

// What the user a run acts for may start as themselves: the trusted-path
// rule for that user, and a regular file.
bool StartableByUser(const std::string& executable, uid_t user, std::string* resolved, std::string* reason) {
    if (!Platform::CheckTrustedPath(executable, user, resolved, reason)) return false;
    struct stat info;
    if (stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = *resolved + " is not a regular file";
        return false;
    }
    return true;
}

// An elevated launch by a process that already has administrator rights:
// the program starts directly. Asking the helper would be pointless, and
// fails where no one can answer it (pkexec without a polkit daemon, on a
// server or in a container). A run that acts for another user starts it as
// that user (platform/process_spawn.h), so the user's own rule for what
// they may start holds, group sharing included; a run that acts for root
// keeps root's rights in the program, under the same rule as for what the
// helper is given.
std::shared_ptr<Platform::ChildProcess> StartWithOwnRights(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           Platform::ChildOutput output, std::string* message) {
    std::string resolved, reason;
    const uid_t user = Platform::UserId();
    const bool allowed = user != 0 ? StartableByUser(executable, user, &resolved, &reason)
                                   : Platform::CheckElevationTarget(executable, &resolved, &reason);
    if (!allowed) {
        *message = "refusing to run with administrator rights: " + reason;
        return nullptr;
    }
    Platform::SpawnRequest request;
    // The resolved path is started rather than the one passed in, so the path that was checked is
    // the path given to Spawn.
    request.program = resolved;
    request.arguments = arguments;
    request.output = output;
    int errorNumber = 0;
    std::shared_ptr<Platform::ChildProcess> child = Platform::Spawn(request, &errorNumber);
    if (!child) *message = "cannot start " + resolved + ": " + std::strerror(errorNumber);
    return child;
}

bool LaunchElevated(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    const std::vector<std::string> arguments = SplitArgumentLines(options.arguments);
    // The limit applies after splitting: a single element "a\nb" counts as two arguments. Exactly
    // kMaxElevatedArguments still passes.
    if (arguments.size() > kMaxElevatedArguments) {
        if (result != nullptr) result->error = LAUNCH_ERROR_TOO_MANY_ARGUMENTS;
        return false;
    }
    // Output goes to a pipe only when a monitor will drain it; otherwise
    // the program writes to /dev/null and can never block on a full pipe.
    const bool drained = result != nullptr && options.wait != 0;
    const Platform::ChildOutput output = drained ? Platform::ChildOutput::Pipe : Platform::ChildOutput::Null;
    std::shared_ptr<Platform::ChildProcess> child;
    std::string message;
    Platform::ElevatedStart start = Platform::ElevatedStart::Started;
    // With rights in hand there is no hand-over, so neither the time-out nor the abort flag plays
    // a part in the start. A null child is mapped to Failed, so the switch below reports both
    // routes.
    if (HasAdministratorRights()) {
        child = StartWithOwnRights(executable, arguments, output, &message);
        if (!child) start = Platform::ElevatedStart::Failed;
    } else {
        Platform::HandOverWait wait;
        wait.timeoutMs = g_elevationTimeoutMs.load();
        // Lets the caller's abort flag end the hand-over, at a time when no monitor exists yet to
        // look at it. Without a result there is no flag, and just the time-out is passed on.
        if (result != nullptr) wait.stop = [result] { return result->abort.load() != 0; };
        start = Platform::StartElevated(executable, arguments, output, wait, &child, &message);
    }
    // Each outcome except Started returns from inside the switch. On these failures result->state
    // stays LAUNCH_STATE_STARTING, so callers have to look at the return value or at error.
    switch (start) {
        case Platform::ElevatedStart::Refused:
            RecordLaunchError(message);
            if (result != nullptr) {
                result->error = LAUNCH_ERROR_NOT_AUTHORIZED;
                result->exitCode = child->ExitStatus();
            }
            return false;
        case Platform::ElevatedStart::TimedOut:
            RecordLaunchError(message);
            if (result != nullptr) result->error = LAUNCH_ERROR_TIMEOUT;
            return false;
        // The stop came from the caller's own abort flag, so it is reported in the result but not
        // recorded as a launch error.
        case Platform::ElevatedStart::Stopped:
            if (result != nullptr) result->error = LAUNCH_ERROR_ABORTED;
            return false;
        case Platform::ElevatedStart::Failed:
            RecordLaunchError(message);
            if (result != nullptr) {
                result->error = LAUNCH_ERROR_FAILED;
                // The helper's own answer (127: not authorised, or failed).
                if (child) result->exitCode = child->ExitStatus();
            }
            return false;
        case Platform::ElevatedStart::Started:
            break;
    }
    if (result != nullptr) {
        // Both fields are set before the monitor starts. Its thread name is built from pid, and
        // the thread may set LAUNCH_STATE_ENDED at once, which a later write of RUNNING would
        // overwrite.
        result->pid = child->Pid();
        result->state = LAUNCH_STATE_RUNNING;
    }
    Detail::StartMonitor(options, result, std::move(child), Detail::WatchKind::Elevated);
    return true;
}

// Starts the program with newline-split arguments and, if given, options.workingDirectory, which
// the other two starters do not use. The error number from Spawn ends up in the recorded message.
bool LaunchTask(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    Platform::SpawnRequest request;
    request.program = executable;
    request.arguments = SplitArgumentLines(options.arguments);
    if (options.workingDirectory) request.workingDirectory = *options.workingDirectory;
    int errorNumber = 0;
    std::shared_ptr<Platform::ChildProcess> child = Platform::Spawn(request, &errorNumber);
    if (!child) {
        RecordLaunchError("cannot start " + executable + ": " + std::strerror(errorNumber));
        if (result != nullptr) result->error = LAUNCH_ERROR_FAILED;
        return false;
    }
    if (result != nullptr) {
        result->pid = child->Pid();
        result->state = LAUNCH_STATE_RUNNING;
    }
    Detail::StartMonitor(options, result, std::move(child), Detail::WatchKind::Task);
    return true;
}

// Starts the program as an application of its own: its own session, no
// input, every list element one argument.
bool LaunchApplication(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    std::shared_ptr<Platform::ChildProcess> process;
    if (options.reuseInstance != 0) {
        // A copy that is found is only watched: nothing is spawned and options.arguments go
        // unused. If there is no copy, or WatchProcess yields null, the code falls through to a
        // normal start.
        const pid_t running = FindRunningCopy(executable);
        if (running > 0) process = Platform::WatchProcess(running);
    }
    if (!process) {
        Platform::SpawnRequest request;
        request.program = executable;
        request.arguments = options.arguments;
        request.nullInput = true;
        request.newSession = true;
        int errorNumber = 0;
        process = Platform::Spawn(request, &errorNumber);
        if (!process) {
            RecordLaunchError("cannot start " + executable + ": " + std::strerror(errorNumber));
            if (result != nullptr) result->error = LAUNCH_ERROR_FAILED;
            return false;
        }
    }
    if (result != nullptr) {
        result->pid = process->Pid();
        result->state = LAUNCH_STATE_RUNNING;
    }
    Detail::StartMonitor(options, result, std::move(process), Detail::WatchKind::Application);
    return true;
}

}  // namespace

// Splits each element at newlines and drops empty pieces. For "a\n\nb", of size 4, the pieces are
// [0,1), [2,2) and [3,4), which gives "a" and "b"; begin then becomes 5 and the loop ends. An
// empty element adds nothing, so an empty argument cannot be passed this way.
std::vector<std::string> SplitArgumentLines(const std::vector<std::string>& elements) {
    std::vector<std::string> arguments;
    for (const std::string& element : elements) {
        size_t begin = 0;
        while (begin <= element.size()) {
            size_t end = element.find('\n', begin);
            if (end == std::string::npos) end = element.size();
            if (end > begin) arguments.push_back(element.substr(begin, end - begin));
            begin = end + 1;
        }
    }
    return arguments;
}

// True means that the program started or a running copy was taken over. With options.wait set, the
// monitor is normally joined before the return. Only error and state are reset here; the caller
// must set pid, exitCode, abort and monitor beforehand, as ResetResult does, because an abort left
// nonzero makes the monitor give up at its first look.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
    const bool elevate = options.elevation == ELEVATION_ALWAYS ||
                         (options.elevation == ELEVATION_WHEN_ROOT && HasAdministratorRights());
    if (result != nullptr) {
        result->error = LAUNCH_ERROR_NONE;
        result->state = LAUNCH_STATE_STARTING;
    }
    auto badPath = [result] {
        if (result != nullptr) result->error = LAUNCH_ERROR_BAD_PATH;
        return false;
    };
    // A path that does not fit is refused rather than cut to another one.
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kPathCapacity) return badPath();
    // Holds the longest accepted path, 1023 characters, and its terminator.
    char normalized[kPathCapacity];
    File::NormalizeSeparators(path, normalized, sizeof normalized);

    std::string executable;
    switch (File::GetPathType(normalized)) {
        case File::PATH_DIRECTORY:
            // A directory is taken as a bundle and replaced by the executable inside it; an empty
            // answer is reported as a bad path.
            executable = Platform::BundleExecutablePath(normalized);
            if (executable.empty()) return badPath();
            break;
        case File::PATH_FILE:
            executable = normalized;
            break;
        default:
            return badPath();
    }

    // Elevation is tested before the task flag, so a launch that asks for both runs elevated.
    if (elevate) return LaunchElevated(executable, options, result);
    if ((options.launchFlags & LAUNCH_FLAG_TASK) != 0) return LaunchTask(executable, options, result);
    return LaunchApplication(executable, options, result);
}

// Ends the watch and joins its thread; after that nothing writes to the result any more. Do not
// call it from onExit, which runs on the very thread the join waits for. A second call finds
// monitor null and just sets abort again.
void ReleaseLaunchResult(LaunchResult* result) {
    if (result == nullptr) return;
    // Must come before the join: without it the join would last until the program ends or the
    // time-out passes. A monitor that sees the flag returns without calling onExit.
    result->abort = 1;
    if (result->monitor != nullptr) {
        Thread::Join(result->monitor);
        Thread::Release(result->monitor);
        result->monitor = nullptr;
    }
}

namespace {

// The -1 in pid is what outPid receives when a launch fails. A null monitor tells
// ReleaseLaunchResult that there is no thread to join.
void ResetResult(LaunchResult& result) {
    result.state = -1;
    result.error = -1;
    result.pid = -1;
    result.exitCode = -1;
    result.abort = 0;
    result.monitor = nullptr;
}

bool LaunchAndRelease(const char* path, const LaunchOptions& options, int32_t* outPid) {
    LaunchResult result;
    ResetResult(result);
    const bool ok = Launch(path, options, &result);
    if (outPid != nullptr) *outPid = result.pid;
    // Needed on failure and success alike, since a monitor still running would write to this stack
    // frame after the return.
    ReleaseLaunchResult(&result);
    return ok;
}

LaunchOptions WrapperOptions(ExitCallback onExit, void* onExitArgument, bool reuseInstance, bool wait) {
    LaunchOptions options;
    options.onExit = onExit;
    options.onExitArgument = onExitArgument;
    options.reuseInstance = reuseInstance ? 1 : 0;
    options.wait = wait ? 1 : 0;
    return options;
}

}  // namespace

bool LaunchSimple(const char* path, ExitCallback onExit, void* onExitArgument, bool reuseInstance,
                  int32_t* outPid) {
    return LaunchAndRelease(path, WrapperOptions(onExit, onExitArgument, reuseInstance, false), outPid);
}

// The text becomes one list element and is not split at spaces: "-a b" stays a single argument.
// Null or empty text adds no argument.
bool LaunchWithArgumentText(const char* path, const char* arguments, ExitCallback onExit,
                            void* onExitArgument, bool reuseInstance, int32_t* outPid, bool wait) {
    LaunchOptions options = WrapperOptions(onExit, onExitArgument, reuseInstance, wait);
    if (arguments != nullptr && arguments[0] != '\0') options.arguments.emplace_back(arguments);
    return LaunchAndRelease(path, options, outPid);
}

bool LaunchWithArgv(const char* path, int argc, const char* const* argv, ExitCallback onExit,
                    void* onExitArgument, bool reuseInstance, int32_t* outPid, bool wait) {
    LaunchOptions options = WrapperOptions(onExit, onExitArgument, reuseInstance, wait);
    // A null argv counts as no arguments, and null entries are skipped, so the program may get
    // fewer than argc arguments.
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        if (argv[i] != nullptr) options.arguments.emplace_back(argv[i]);
    }
    return LaunchAndRelease(path, options, outPid);
}

void InitLaunchServices() {}

// Passing null brings back Platform::IsAdministrator.
void Detail::SetRightsCheck(RightsCheck check) { g_rightsCheck = check; }

// Zero restores the platform's default; it does not mean "no limit".
void Detail::SetElevationTimeout(uint32_t milliseconds) {
    g_elevationTimeoutMs = milliseconds == 0 ? Platform::kElevationHandOverTimeoutMs : milliseconds;
}

}  // namespace Process
}  // namespace Valdrex
