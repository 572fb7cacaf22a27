// Runs a check in a forked child that holds other user ids, for code that
// asks who the process is (administrator rights, the acting user), or work
// as a real second user (RunAsSecondUser, SecondUserProcess), for what
// another local user can plant or change. Only root can take other ids, so
// a test that needs it tells CannotSwitch apart (or checks geteuid() first)
// and skips with a message.
//
//     const auto result = Testing::RunAsUser(0, 65534, [] { return !IsAdministrator(); });
//     if (result == Testing::ChildResult::CannotSwitch) GTEST_SKIP() << "needs root";
//     EXPECT_EQ(result, Testing::ChildResult::Passed);
//
// The child of a threaded test program may only make plain calls: it runs
// the check and ends with _exit, never returning into the test framework.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

// The group nogroup, beside nobody.
constexpr gid_t kNobodyGid = 65534;

namespace Detail {

// In a forked child: takes every id of the second user (real, effective and
// saved; no supplementary groups but `group` when given), so nothing of
// root's is left.
inline bool BecomeSecondUser(uid_t uid, gid_t gid, const gid_t* group = nullptr) {
    return setgroups(group != nullptr ? 1 : 0, group) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0 && getuid() == uid && geteuid() == uid && getegid() == gid;
}

inline ChildResult WaitChild(pid_t pid, int cannotSwitch) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ChildResult::Failed;
    }
    if (!WIFEXITED(status)) return ChildResult::Failed;
    if (WEXITSTATUS(status) == cannotSwitch) return ChildResult::CannotSwitch;
    return WEXITSTATUS(status) == 0 ? ChildResult::Passed : ChildResult::Failed;
}

}  // namespace Detail

// Runs `work` (a callable answering bool) as a real second user, the
// numeric `uid` and `gid` (no user-database entry needed), in a forked
// child: for tests of what another local user can plant or change. The
// child makes plain calls only and ends with _exit.
template <class Work>
ChildResult RunAsSecondUser(const Work& work, uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
    constexpr int kCannotSwitch = 2;
    const pid_t pid = fork();
    if (pid < 0) return ChildResult::Failed;
    if (pid == 0) {
        if (!Detail::BecomeSecondUser(uid, gid)) _exit(kCannotSwitch);
        _exit(work() ? 0 : 1);
    }
    return Detail::WaitChild(pid, kCannotSwitch);
}

// RunAsSecondUser for a member of the shared group `group` (a throwaway
// one from FreeGroupId): what someone who shares an installation through
// its group can change.
template <class Work>
ChildResult RunAsGroupMember(const Work& work, gid_t group, uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
    constexpr int kCannotSwitch = 2;
    const pid_t pid = fork();
    if (pid < 0) return ChildResult::Failed;
    if (pid == 0) {
        if (!Detail::BecomeSecondUser(uid, gid, &group)) _exit(kCannotSwitch);
        _exit(work() ? 0 : 1);
    }
    return Detail::WaitChild(pid, kCannotSwitch);
}

// A group id that the group database does not know, for a throwaway shared
// group: files are simply given to it.
inline gid_t FreeGroupId() {
    for (gid_t gid = 64000; gid > 60000; --gid)
        if (getgrgid(gid) == nullptr) return gid;
    return 64000;
}

// While it lives, the test process looks like a copy elevated by a user
// (PKEXEC_UID, as pkexec leaves it): with root's rights, it acts for `uid`.
class ActingForUser {
public:
    explicit ActingForUser(uid_t uid) { setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1); }
    ~ActingForUser() { unsetenv("PKEXEC_UID"); }
    ActingForUser(const ActingForUser&) = delete;
    ActingForUser& operator=(const ActingForUser&) = delete;
};

// A second user's process that runs `work` (a callable, plain calls only)
// until it is stopped: the other side of a race. Stop() ends it; its
// destructor does too.
class SecondUserProcess {
public:
    template <class Work>
    explicit SecondUserProcess(const Work& work, uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
        m_pid = fork();
        if (m_pid == 0) {
            if (!Detail::BecomeSecondUser(uid, gid)) _exit(2);
            work();
            _exit(0);
        }
    }
    ~SecondUserProcess() { Stop(); }
    SecondUserProcess(const SecondUserProcess&) = delete;
    SecondUserProcess& operator=(const SecondUserProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // True when the process was still running (it held the ids and worked).
    bool Stop() {
        if (m_pid <= 0) return false;
        int status = 0;
        const bool running = waitpid(m_pid, &status, WNOHANG) == 0;
        if (running) {
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
        return running;
    }

private:
    pid_t m_pid = -1;
};

}  // namespace Testing
