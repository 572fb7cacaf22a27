#include "platform/process_elevate.h"

#include "platform/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/process_list.h"
#include "platform/settings.h"
#include "platform/user.h"

namespace Platform {

namespace {

constexpr uint32_t kHandOverPollMs = 20;     // bounds how late a stop is seen
constexpr uint32_t kHelperEndGraceMs = 2000;  // after SIGTERM, before SIGKILL
constexpr uint32_t kEndingBoundMs = 10000;    // a process already ending is collected well within this

// The helper keeps only a fixed set of the environment (pkexec drops the
// display unless a policy marks the program as a graphical one), so the
// display reaches the elevated copy as env's assignments, with env running
// the program in its own place.
constexpr const char* kEnvironmentProgram = "/usr/bin/env";
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY"};

// Ends a helper that is still asking: politely first, so it can take its
// prompt down, then for certain.
void EndHelper(ChildProcess& helper) {
    if (helper.Signal(SIGTERM) && helper.WaitForExit(kHelperEndGraceMs)) return;
    helper.Signal(SIGKILL);
    helper.WaitForExit(kHelperEndGraceMs);
}

// What the helper is asked to run: the program, behind env when this
// session has a display to pass on.
bool HelperCommand(const std::string& program, std::vector<std::string>* command, std::string* reason) {
    std::vector<std::string> assignments;
    for (const char* name : kDisplayVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') assignments.push_back(std::string(name) + "=" + value);
    }
    if (!assignments.empty()) {
        std::string resolved;
        if (!CheckElevationTarget(kEnvironmentProgram, &resolved, reason)) return false;
        command->push_back(resolved);
        command->insert(command->end(), assignments.begin(), assignments.end());
    }
    command->push_back(program);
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
    return IsTrustedChain(chain, user, reason);
}

bool CheckElevationTarget(const std::string& executable, std::string* resolved, std::string* reason) {
    // Resolved as any trusted path is: each link on the way is looked at
    // before it is followed (platform/trusted_path.h).
    const uid_t user = UserId();
    std::string real;
    if (!CheckTrustedPath(executable, user, &real, reason)) return false;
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

    std::vector<std::string> command;
    if (!HelperCommand(resolved, &command, &reason))
        return fail("refusing to run with administrator rights: " + reason);

    // The hand-over is the helper's exec of what it was asked to run: the
    // helper passes no descriptor of ours on (pkexec marks every one
    // close-on-exec), so the write end it got as descriptor 3 closes then.
    // The helper's own start is an exec too, which the descriptor survives.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    Descriptor handOver(ends[0]);
    SpawnRequest request;
    request.program = helper;
    request.searchPath = true;
    request.arguments = command;
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.output = output;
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
        if (wait.stop && wait.stop()) {
            EndHelper(*started);
            if (error != nullptr) *error = "the wait for " + helper + " was stopped";
            return ElevatedStart::Stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            EndHelper(*started);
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
