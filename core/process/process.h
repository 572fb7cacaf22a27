// Starting other programs and asking about running ones. Launch starts an
// application bundle (its executable) or a plain executable in one of three
// ways: with administrator rights, as a child task, or as an application
// launch; a monitor thread can watch the started process until it ends,
// with an abort flag, a time-out and an exit callback.
//
// Arguments always reach the program as an argument vector; no shell sees
// them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/thread/thread.h"
#include "core/time/time.h"

namespace Valdrex {
namespace Process {

enum LaunchError : int32_t {
    LAUNCH_ERROR_NONE = 0,
    LAUNCH_ERROR_BAD_PATH = 1,            // neither file nor folder, or a bundle without executable
    LAUNCH_ERROR_TOO_MANY_ARGUMENTS = 2,  // elevated launch with kMaxElevatedArguments + 1 or more
    LAUNCH_ERROR_FAILED = 3,
    LAUNCH_ERROR_NOT_AUTHORIZED = 5,      // the user refused or cancelled the administrator request
    LAUNCH_ERROR_TIMEOUT = 6,
    LAUNCH_ERROR_ABORTED = 7,
};

enum LaunchState : int32_t {
    LAUNCH_STATE_ENDED = 0,
    LAUNCH_STATE_RUNNING = 1,
    LAUNCH_STATE_STARTING = 2,  // also after a failed launch
};

enum Elevation : int32_t {
    ELEVATION_WHEN_ROOT = 0,  // elevate only when this process already has administrator rights
    ELEVATION_NEVER = 1,
    ELEVATION_ALWAYS = 2,
};

enum LaunchFlags : uint8_t {
    LAUNCH_FLAG_TASK = 0x1,  // start as a child task instead of an application launch
};

// An elevated launch takes at most this many arguments.
constexpr size_t kMaxElevatedArguments = 49;

using ExitCallback = void (*)(void* argument);

struct LaunchOptions {
    // Each element may hold several arguments separated by line feeds; for
    // elevated and task launches every non-empty line is one argument, for
    // application launches each element is one argument as it stands.
    std::vector<std::string> arguments;
    std::optional<std::string> workingDirectory;  // task launches only
    int32_t elevation = ELEVATION_WHEN_ROOT;
    // The monitor drains an elevated program's output while it runs, and
    // Launch returns only when the monitor has ended.
    uint8_t wait = 0;
    // Application launches: set finds a running copy of the program (of
    // this user) and answers with it; clear always starts a new one.
    uint8_t reuseInstance = 0;
    uint32_t timeout = 0;  // milliseconds the monitor watches; 0 for no limit
    ExitCallback onExit = nullptr;  // called by the monitor once the process ended
    void* onExitArgument = nullptr;
    uint8_t launchFlags = 0;
};

// Written by Launch and the monitor thread; `abort` by the owner. Read the
// outcome after ReleaseLaunchResult (or a waited launch).
struct LaunchResult {
    std::atomic<int32_t> state{-1};
    std::atomic<int32_t> error{-1};
    std::atomic<int32_t> pid{-1};
    // The exit status once the process ended, for every process the launch
    // started (elevated: the program's, or the helper's own 126 or 127 when
    // it did not hand over); -1 for a running copy an application launch
    // reused.
    std::atomic<int32_t> exitCode{-1};
    std::atomic<uint8_t> abort{0};
    Thread::ThreadHandle* monitor = nullptr;
};

// Starts the program at `path`. Without a result no monitor runs and the
// process is left to itself. Never throws; false with the reason in the
// result's `error`. An elevated launch waits for the user's answer at most
// a few minutes (LAUNCH_ERROR_TIMEOUT) and ends the wait when the owner
// sets the result's `abort` (LAUNCH_ERROR_ABORTED). A process that already
// has administrator rights never asks for them: its elevated launches
// start the program directly, never through the elevation helper.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);

// Sets `abort`; joins and releases the monitor thread when there is one.
void ReleaseLaunchResult(LaunchResult* result);

// Convenience forms: launch, report the pid (-1 when unknown), release.
bool LaunchSimple(const char* path, ExitCallback onExit, void* onExitArgument, bool reuseInstance,
                  int32_t* outPid);
bool LaunchWithArgumentText(const char* path, const char* arguments, ExitCallback onExit,
                            void* onExitArgument, bool reuseInstance, int32_t* outPid, bool wait);
bool LaunchWithArgv(const char* path, int argc, const char* const* argv, ExitCallback onExit,
                    void* onExitArgument, bool reuseInstance, int32_t* outPid, bool wait);

// The line-feed rule: every non-empty line of every element, in order.
std::vector<std::string> SplitArgumentLines(const std::vector<std::string>& elements);

// Running applications are the processes of this user whose executable
// lies in an application bundle ("X.app/Contents/MacOS/...").
//
// byName: true when the file name of a running bundle begins with `path`
// (ignoring case). Otherwise, and when that finds none: true when `path`
// is a running bundle's path or lies inside it (ignoring case).
bool IsBundleRunning(const char* path, bool byName);

// Calls `callback` for every running bundle whose file name (ignoring
// case) begins `name`, e.g. "Cardhaven Setup.app". False for a null name
// or callback.
using BundleCallback = void (*)(const char* bundlePath, int32_t pid, void* userData);
bool ForEachRunningBundle(const char* name, BundleCallback callback, void* userData);

bool Exists(int32_t pid);
// The process's command name, cut to the capacity (terminator included).
bool GetName(int32_t pid, char* buffer, size_t capacity);
// When the process started (whole seconds); 0 on failure.
Time::Timestamp GetStartTime(int32_t pid);
int32_t GetCurrentPid();

// Called by the core static initialiser; nothing needs looking up here.
void InitLaunchServices();

namespace Detail {
// The monitor's millisecond clock; null restores the monotonic clock.
using MillisecondClock = uint64_t (*)();
void SetMonitorClock(MillisecondClock clock);
// How long an elevated launch waits for the user's answer before it gives
// up with LAUNCH_ERROR_TIMEOUT; 0 restores the default (minutes).
void SetElevationTimeout(uint32_t milliseconds);
// Whether this process already has administrator rights; null restores
// the real answer (effective uid 0). Lets a test run as root take the road
// of a process without them.
using RightsCheck = bool (*)();
void SetRightsCheck(RightsCheck check);
}  // namespace Detail

}  // namespace Process
}  // namespace Valdrex
