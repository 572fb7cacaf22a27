// Runs a check in a forked child that holds other user ids, for code that
// asks who the process is (administrator rights, the acting user). Only
// root can take other ids, so a test that needs it tells CannotSwitch
// apart and skips with a message.
//
//     const auto result = Testing::RunAsUser(0, 65534, [] { return !IsAdministrator(); });
//     if (result == Testing::ChildResult::CannotSwitch) GTEST_SKIP() << "needs root";
//     EXPECT_EQ(result, Testing::ChildResult::Passed);
//
// The child of a threaded test program may only make plain calls: it runs
// the check and ends with _exit, never returning into the test framework.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace Testing {

enum class ChildResult { Passed, Failed, CannotSwitch };

// The user nobody, which every Debian system has.
constexpr uid_t kNobodyUid = 65534;

inline ChildResult RunAsUser(uid_t realUid, uid_t effectiveUid, bool (*check)()) {
    constexpr int kCannotSwitch = 2;
    const pid_t pid = fork();
    if (pid < 0) return ChildResult::Failed;
    if (pid == 0) {
        // The saved id stays root's, so either id may be root's too.
        if (setresuid(realUid, effectiveUid, static_cast<uid_t>(-1)) != 0) _exit(kCannotSwitch);
        if (getuid() != realUid || geteuid() != effectiveUid) _exit(kCannotSwitch);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ChildResult::Failed;
    }
    if (!WIFEXITED(status)) return ChildResult::Failed;
    if (WEXITSTATUS(status) == kCannotSwitch) return ChildResult::CannotSwitch;
    return WEXITSTATUS(status) == 0 ? ChildResult::Passed : ChildResult::Failed;
}

}  // namespace Testing
