/*
 * Starts a program through a bare clone and learns the outcome over a pipe. The parent keeps the
 * read end and waits: an errno value means that the child gave up, while end of file means that
 * exec closed the child's write end. The child first resets signals, then closes descriptors, then
 * changes identity and last executes.
 */
#include "diagnostics/report/reporter_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace Valdrex {
namespace Debug {
namespace {

// Sends the errno value to the waiting parent before exiting; the bare exit call runs no atexit
// handlers or stream flushes in the copied process.
[[noreturn]] void ChildFails(int pipeFd, int error) {
    ssize_t ignored = ::write(pipeFd, &error, sizeof error);
    (void)ignored;
    ::syscall(SYS_exit_group, 127);
    for (;;) {
    }
}

[[noreturn]] void RunChild(const char* program, char* const* argv, const ReporterIdentity& identity, int pipeFd) {
    // Only system calls from here on: this copy of the process has one
    // thread, and whatever lock another thread held stays held.
    sigset_t none;
    sigemptyset(&none);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
    // Handlers end with exec anyway; ignored signals would stay ignored.
    struct KernelAction {
        // The raw call takes the kernel's own layout, not the C library's struct sigaction; all
        // zeros means the default action with an empty mask.
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } defaults{};
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::syscall(SYS_rt_sigaction, s, &defaults, nullptr, sizeof(uint64_t));
    // Every descriptor but the standard streams and the report pipe.
    if (pipeFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(pipeFd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(pipeFd + 1), ~0u, 0u);
    if (identity.drop) {
        // With no groups given, the list becomes just the gid, so the elevated run's supplementary
        // groups are still replaced.
        const gid_t* groups = identity.groupCount > 0 ? identity.groups : &identity.gid;
        const size_t count = identity.groupCount > 0 ? identity.groupCount : 1;
        // The uid goes last: once it is an unprivileged user's, the kernel would refuse the group
        // changes.
        if (::syscall(SYS_setgroups, count, groups) != 0 ||
            ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
            ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
            ChildFails(pipeFd, errno);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        if (::syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || ::syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 ||
            ruid != identity.uid || euid != identity.uid || suid != identity.uid || rgid != identity.gid ||
            egid != identity.gid || sgid != identity.gid)
            ChildFails(pipeFd, EPERM);
    }
    ::syscall(SYS_execve, program, argv, environ);
    ChildFails(pipeFd, errno);
}

}  // namespace

bool LaunchProgramFromCrash(const char* program, char* const* argv, const ReporterIdentity& identity) {
    if (program == nullptr || program[0] == '\0' || argv == nullptr) return false;
    const int savedErrno = errno;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    // SIGCHLD as the only flag and a null stack make this act like fork: the child continues on
    // its own copy of the current stack.
    const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) RunChild(program, argv, identity, status[1]);
    ::close(status[1]);
    // The parent's write end is closed by now; left open, it would keep the read below from ever
    // seeing end of file.
    bool started = false;
    if (pid > 0) {
        int error = 0;
        ssize_t n;
        do {
            n = ::read(status[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        started = n == 0;  // the pipe closed on exec
        // A child that reported an error is about to exit, so this wait is short and leaves no
        // zombie; a started program is not waited for.
        if (!started) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
    ::close(status[0]);
    errno = savedErrno;
    return started;
}

}  // namespace Debug
}  // namespace Valdrex
