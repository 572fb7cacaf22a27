// Starting a program with administrator rights through the elevation
// helper setting ("ElevationHelper", default pkexec), called as
// `helper <executable> <arguments...>` and nothing else: no environment is
// passed through the command line, since whatever a polkit rule grants is
// then exactly that program. pkexec keeps the display (DISPLAY,
// XAUTHORITY) for a program whose polkit action allows a graphical one
// (org.freedesktop.policykit.exec.allow_gui), as the setup's action does.
// The helper starts in a session of its own with input from /dev/null, so
// that it has no terminal to ask on: it asks through the session's
// authentication agent, and a request no agent can answer fails at once.
//
// The helper's contract: it asks the user, then runs the program in its
// own place (the same process, an exec of the program's path, so the
// process takes the program's name) and passes no descriptor but the
// standard streams on to it, as pkexec does; exit code 126 means the user
// refused or dismissed the request and 127 that it was not authorised or
// failed. The hand-over is seen at that exec: by the close of the one
// descriptor the helper is given, or by the process's new name for a
// helper that passes descriptors on. A process that has executed the
// program is never signalled. Only programs that nobody but their owner
// (root or this user) can change, with no group write on the way, are
// started this way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_spawn.h"
#include "platform/trusted_path.h"

namespace Platform {

constexpr int kElevationRefusedExit = 126;
constexpr int kElevationFailedExit = 127;

enum class ElevatedStart {
    Started,   // the helper has handed over to the program
    Refused,   // the user refused or cancelled
    Failed,    // anything else, including an unsafe program
    TimedOut,  // no hand-over within the time-out; the helper was ended
    Stopped,   // the caller's stop flag ended the wait; the helper was ended
};

// How long the hand-over may take: the user answers a prompt, so minutes,
// but never for ever.
constexpr uint32_t kElevationHandOverTimeoutMs = 5 * 60 * 1000;

// What bounds the wait for the hand-over.
struct HandOverWait {
    uint32_t timeoutMs = kElevationHandOverTimeoutMs;
    // Asked between polls; true ends the wait at once. Null: never.
    std::function<bool()> stop;
};

// The rule for programs run with administrator rights: the owner-only
// rule (platform/trusted_path.h) for `user`, which refuses group and other
// write on the program and on every folder above it but a sticky one, and
// the first entry, the executable, must be a regular file.
bool IsSafeForElevation(const std::vector<PathEntry>& chain, uid_t user, std::string* reason);

// Resolves `executable` as CheckTrustedPath does (each link on the way
// checked before it is followed) and applies the rule to it and each
// folder above; `resolved` (when given) receives the path to start.
bool CheckElevationTarget(const std::string& executable, std::string* resolved, std::string* reason);

// Checks the program, starts the helper with it and waits until the helper
// has handed over, refused or failed, or `wait` ends the wait; a helper
// still waiting then is ended, so no prompt outlives the launch that asked
// for it. The hand-over is the helper's exec of the program, seen as the
// close of a descriptor the helper holds until then, or as the process's
// name becoming the program's; a helper that has handed over is never
// ended. `child` is the running program on Started (it may already have
// ended), and the ended helper on Refused and on a Failed answer of the
// helper (its exit status says which).
ElevatedStart StartElevated(const std::string& executable, const std::vector<std::string>& arguments,
                            ChildOutput output, const HandOverWait& wait, std::shared_ptr<ChildProcess>* child,
                            std::string* error);

}  // namespace Platform
