#include "platform/process_elevate.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/process_list.h"
#include "platform/settings.h"
#include "platform/user.h"

namespace Platform {

namespace {

constexpr uint32_t kHandOverPollMs = 5;
constexpr uint32_t kHelperEndGraceMs = 2000;  // after SIGTERM, before SIGKILL
constexpr size_t kCommandNameBytes = 15;  // what the kernel keeps of a program's name

std::string CommandName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1, kCommandNameBytes);
}

// Ends a helper that is still asking: politely first, so it can take its
// prompt down, then for certain.
void EndHelper(ChildProcess& helper) {
    if (helper.Signal(SIGTERM) && helper.WaitForExit(kHelperEndGraceMs)) return;
    helper.Signal(SIGKILL);
    helper.WaitForExit(kHelperEndGraceMs);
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

bool CheckElevationTarget(const std::string& executable, std::string* reason) {
    char resolved[PATH_MAX];
    if (realpath(executable.c_str(), resolved) == nullptr) {
        if (reason != nullptr) *reason = "cannot resolve " + executable + ": " + std::strerror(errno);
        return false;
    }
    std::vector<PathEntry> chain;
    return CollectPathChain(resolved, &chain, reason) && IsSafeForElevation(chain, UserId(), reason);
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
    char resolved[PATH_MAX];
    if (realpath(executable.c_str(), resolved) == nullptr)
        return fail("cannot resolve " + executable + ": " + std::strerror(errno));
    std::string reason;
    if (!CheckElevationTarget(resolved, &reason)) return fail("refusing to run with administrator rights: " + reason);

    SpawnRequest request;
    request.program = helper;
    request.searchPath = true;
    request.arguments.reserve(arguments.size() + 1);
    request.arguments.push_back(resolved);
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.output = output;
    int errorNumber = 0;
    std::shared_ptr<ChildProcess> started = Spawn(request, &errorNumber);
    if (!started) {
        return fail("cannot start " + helper + " (the ElevationHelper setting): " + std::strerror(errorNumber));
    }

    // The helper runs the program in its own place, so the process's
    // command name changes from the helper's to the program's once the user
    // has agreed. When the two names look alike, nothing can be told apart
    // and the start counts as handed over.
    const std::string target = CommandName(resolved);
    ProcessStat stat;
    const std::string helperName = ReadProcessStat(started->Pid(), &stat) ? stat.name : CommandName(helper);
    bool handedOver = helperName == target;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.timeoutMs);
    while (!handedOver) {
        if (wait.stop && wait.stop()) {
            EndHelper(*started);
            if (error != nullptr) *error = "the wait for " + helper + " was stopped";
            return ElevatedStart::Stopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            EndHelper(*started);
            if (error != nullptr)
                *error = helper + " did not hand over within " + std::to_string(wait.timeoutMs) + " ms";
            return ElevatedStart::TimedOut;
        }
        if (started->WaitForExit(kHandOverPollMs)) {
            const int status = started->ExitStatus();
            if (status == kElevationRefusedExit) {
                if (error != nullptr) *error = "the administrator request was refused";
                return ElevatedStart::Refused;
            }
            if (status < 0 || status == kElevationFailedExit || status >= 128)
                return fail(helper + " failed (status " + std::to_string(status) + ")");
            break;  // the program ran and has already ended
        }
        handedOver = ReadProcessStat(started->Pid(), &stat) && stat.name != helperName;
    }
    *child = std::move(started);
    return ElevatedStart::Started;
}

}  // namespace Platform
