#include "platform/process_elevate.h"

#include "platform/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/process_list.h"
#include "platform/settings.h"
#include "platform/user.h"

namespace Platform {

namespace {

constexpr uint32_t kHandOverPollMs = 20;     // bounds how late a stop is seen
constexpr uint32_t kHelperEndGraceMs = 2000;  // after SIGTERM, before SIGKILL
constexpr uint32_t kEndingBoundMs = 10000;    // a process already ending is collected well within this
constexpr size_t kProcessNameBytes = 15;      // what the kernel keeps of a program's name

// The name a process has once it has executed `path`: the kernel takes the
// file name, cut to 15 bytes.
std::string ProcessNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, kProcessNameBytes);
}

// Whether the helper's process has executed the program (named `target`).
// A process that cannot be looked at is taken as not: the kernel then
// lets an ordinary user signal it only while it is still the helper.
bool RunsTarget(pid_t pid, const std::string& target) {
    ProcessStat stat;
    return ReadProcessStat(pid, &stat) && stat.name == target;
}

// Ends a helper that is still asking: politely first, so it can take its
// prompt down, then for certain. A helper that has executed the program
// by now has handed over, and the program is never signalled: false then.
bool EndHelper(ChildProcess& helper, const std::string& target) {
    if (RunsTarget(helper.Pid(), target)) return false;
    if (helper.Signal(SIGTERM) && helper.WaitForExit(kHelperEndGraceMs)) return true;
    if (RunsTarget(helper.Pid(), target)) return false;
    helper.Signal(SIGKILL);
    helper.WaitForExit(kHelperEndGraceMs);
    return true;
}

}  // namespace

bool IsSafeForElevation(const std::vector<PathEntry>& chain, uid_t user, std::string* reason) {
    if (chain.empty()) {
        if (reason != nullptr) *reason = "no program to check";
        return false;
    }
    if (!S_ISREG(chain.front().mode)) {
        if (reason != nullptr) *reason = chain.front().path + " is not a regular file";
        return false;
    }
    return IsOwnerOnlyChain(chain, user, reason);
}

bool CheckElevationTarget(const std::string& executable, std::string* resolved, std::string* reason) {
    // Resolved as any trusted path is: each link on the way is looked at
    // before it is followed (platform/trusted_path.h), under the rule
    // without the group.
    const uid_t user = UserId();
    std::string real;
    if (!CheckOwnerOnlyPath(executable, user, &real, reason)) return false;
    struct stat info;
    if (lstat(real.c_str(), &info) != 0) {
        if (reason != nullptr) *reason = "cannot inspect " + real + ": " + std::strerror(errno);
        return false;
    }
    if (!IsSafeForElevation({{real, info.st_mode, info.st_uid}}, user, reason)) return false;
    if (resolved != nullptr) *resolved = real;
    return true;
}

ElevatedStart StartElevated(const std::string& executable, const std::vector<std::string>& arguments,
                            ChildOutput output, const HandOverWait& wait, std::shared_ptr<ChildProcess>* child,
                            std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error != nullptr) *error = text;
        return ElevatedStart::Failed;
    };
    const std::string helper = GetSetting("ElevationHelper");
    if (helper.empty()) return fail("no elevation helper is set (the ElevationHelper setting is empty)");
    std::string resolved, reason;
    if (!CheckElevationTarget(executable, &resolved, &reason))
        return fail("refusing to run with administrator rights: " + reason);

    // The hand-over is seen by the process's name, which the kernel sets
    // from the program's file at the exec: a helper of the same name could
    // never be told apart from the program it runs.
    const std::string target = ProcessNameOf(resolved);
    if (ProcessNameOf(helper) == target)
        return fail("the elevation helper " + helper + " has the name of the program " + resolved +
                    ", so its hand-over cannot be told");

    // The hand-over is the helper's exec of what it was asked to run. It
    // shows twice: the write end the helper got as descriptor 3 closes
    // then when the helper passes no descriptor on (pkexec marks every one
    // close-on-exec), and the process takes the program's name. The
    // helper's own start is an exec too, which the descriptor survives and
    // which gives the helper's name.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    Descriptor handOver(ends[0]);
    SpawnRequest request;
    request.program = helper;
    request.searchPath = true;
    request.arguments = {resolved};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.output = output;
    // No terminal of ours: pkexec would ask for a password on it (its own
    // text agent) while our window is hidden, and wait there for an answer
    // nobody gives. In a session of its own it asks through the session's
    // agent (the desktop's dialog) alone, and fails at once without one.
    request.newSession = true;
    request.nullInput = true;
    request.passDescriptor = ends[1];
    int errorNumber = 0;
    std::shared_ptr<ChildProcess> started = Spawn(request, &errorNumber);
    close(ends[1]);
    if (!started) {
        return fail("cannot start " + helper + " (the ElevationHelper setting): " + std::strerror(errorNumber));
    }

    // How the helper's own end reads: its codes for a refusal and for any
    // other failure, or the program's status when it has already run.
    auto ended = [&]() {
        const int status = started->ExitStatus();
        if (status == kElevationRefusedExit) {
            if (error != nullptr)
                *error = helper + " answered " + std::to_string(status) + ": the administrator request was refused";
            *child = std::move(started);
            return ElevatedStart::Refused;
        }
        if (status < 0 || status == kElevationFailedExit || status >= 128) {
            if (error != nullptr) {
                *error = helper + " failed (status " + std::to_string(status) + ")";
                if (status == kElevationFailedExit)
                    *error += ": the administrator request was not authorised or could not be made";
            }
            *child = std::move(started);
            return ElevatedStart::Failed;
        }
        *child = std::move(started);  // the program ran and has already ended
        return ElevatedStart::Started;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.timeoutMs);
    for (;;) {
        if (started->WaitForExit(0)) return ended();
        if (RunsTarget(started->Pid(), target)) break;
        if (wait.stop && wait.stop()) {
            if (!EndHelper(*started, target)) break;
            if (error != nullptr) *error = "the wait for " + helper + " was stopped";
            return ElevatedStart::Stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (!EndHelper(*started, target)) break;
            if (error != nullptr)
                *error = helper + " did not hand over within " + std::to_string(wait.timeoutMs) + " ms";
            return ElevatedStart::TimedOut;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{handOver.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left + 1, kHandOverPollMs)));
        if (ready < 0) {
            if (errno != EINTR) started->WaitForExit(kHandOverPollMs);  // no pipe to watch: still bounded
            continue;
        }
        if (ready == 0) continue;
        char bytes[64];
        const ssize_t n = read(handOver.get(), bytes, sizeof bytes);
        const bool closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
        if (!closed) continue;  // what was written means nothing: only the close counts
        // Every write end is closed: by the exec, or by the helper's end.
        // An ending process has its exiting flag set before it closes its
        // descriptors, so a live one without it has run the program.
        ProcessStat stat;
        if (ReadProcessStat(started->Pid(), &stat) && !IsEnding(stat)) break;
        if (started->WaitForExit(kEndingBoundMs)) return ended();
        break;
    }
    *child = std::move(started);
    return ElevatedStart::Started;
}

}  // namespace Platform
