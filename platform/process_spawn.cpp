#include "platform/process_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/path_text.h"
#include "platform/process_list.h"
#include "platform/thread_start.h"
#include "platform/user.h"

extern char** environ;

namespace Platform {

struct ChildProcess::State {
    pid_t pid = -1;
    bool ours = true;         // our child
    bool waiter = true;       // reaped by the waiter thread, else by WaitForExit
    uint64_t startTicks = 0;  // a watched process's start, to tell it from a later one
    std::mutex mutex;
    std::condition_variable ended;
    bool exited = false;
    int status = -1;
};

namespace {

constexpr uint32_t kWatchPollMs = 10;
constexpr int kPassedDescriptor = 3;  // the first after the standard streams

// The waiter thread's body: waits for the end without collecting it, then
// collects it under the lock: while `exited` is false the id still names
// the child.
void WaitForChild(void* argument) {
    const std::unique_ptr<std::shared_ptr<ChildProcess::State>> held(
        static_cast<std::shared_ptr<ChildProcess::State>*>(argument));
    ChildProcess::State* state = held->get();
    siginfo_t info{};
    int waited;
    do {
        waited = waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(state->mutex);
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(state->pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == state->pid) {
        if (WIFEXITED(status)) state->status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) state->status = 128 + WTERMSIG(status);
    }
    state->exited = true;
    state->ended.notify_all();
}

void StartWaiter(const std::shared_ptr<ChildProcess::State>& state) {
    auto* held = new std::shared_ptr<ChildProcess::State>(state);
    if (!StartDetachedThread(&WaitForChild, held, "Process Waiter")) {
        delete held;
        state->waiter = false;  // no thread to spare: WaitForExit collects it
    }
}

// Collects the child without blocking; true once it has ended.
bool TryReap(ChildProcess::State& state) {
    int status = 0;
    const pid_t rc = waitpid(state.pid, &status, WNOHANG);
    if (rc == 0 || (rc < 0 && errno == EINTR)) return false;
    if (rc == state.pid) {
        if (WIFEXITED(status)) state.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) state.status = 128 + WTERMSIG(status);
    }
    state.exited = true;
    return true;
}

bool WatchedProcessGone(const ChildProcess::State& state) {
    ProcessStat stat;
    return !ReadProcessStat(state.pid, &stat) || stat.startTicks != state.startTicks;
}

// What the child of StartChild needs, all made before the start: after it
// the child makes system calls only, never through the C library's
// wrappers that keep state (this process has other threads, whatever lock
// one of them held stays held in the copy, and the crash handler starts its
// program this way while the others are held).
}  // namespace

struct ChildPlan {
    // The paths to execute, in order, ending with null: one for a program
    // given by its path, one per PATH folder for a name that is searched.
    const char* const* candidates = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    bool drop = false;  // take the ids below before the exec
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    const char* workingDirectory = nullptr;  // null: ours
    const char* home = nullptr;  // with `drop`: where it goes when ours is no folder of the user's
    ChildOutput output = ChildOutput::Inherit;
    int outputEnd = -1;  // the pipe's write end for ChildOutput::Pipe
    bool nullInput = false;
    bool newSession = false;
    int passDescriptor = -1;  // becomes the program's descriptor 3
};

namespace {

[[noreturn]] void ChildFails(int report, int error) {
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::syscall(SYS_exit_group, 127);
    for (;;) {
    }
}

long Call(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(number, a, b, c, d); }

bool OpenNullAs(int target, int flags) {
    const long fd = Call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // With the stream closed the open takes its number itself, and a dup2
    // onto the same number would leave it to close on exec.
    if (fd == target) return Call(SYS_fcntl, fd, F_SETFD, 0) == 0;
    const bool ok = Call(SYS_dup2, fd, target) == target;
    Call(SYS_close, fd);
    return ok;
}

// `fd` itself when it is `floor` or above, else a close-on-exec copy there
// with the low number closed; -1 when no copy can be made.
long MoveUpTo(long fd, long floor) {
    if (fd >= floor) return fd;
    const long moved = Call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, floor);
    if (moved >= 0) Call(SYS_close, fd);
    return moved;
}

// The descriptor number a /proc/self/fd entry names; -1 for "." and "..".
long DescriptorNamed(const char* name) {
    if (*name == '\0') return -1;
    long fd = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || fd > (1L << 31)) return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

// Closes the open descriptors from `first` on but `keep`, as the listing of
// /proc/self/fd names them; false when it cannot be read. Closing changes
// the listing under the reader, so it is read again from the start after
// every block that closed something, until a whole pass closes nothing.
bool CloseListedDescriptors(long first, long keep) {
    const long listing =
        Call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing < 0) return false;
    alignas(8) char block[4096];
    for (;;) {
        const long length = Call(SYS_getdents64, listing, reinterpret_cast<long>(block), sizeof block);
        if (length < 0) {
            Call(SYS_close, listing);
            return false;
        }
        if (length == 0) break;
        bool closed = false;
        for (long at = 0; at < length;) {
            unsigned short recordLength = 0;
            std::memcpy(&recordLength, block + at + offsetof(struct dirent64, d_reclen), sizeof recordLength);
            if (recordLength == 0 || at + recordLength > length) break;
            const long fd = DescriptorNamed(block + at + offsetof(struct dirent64, d_name));
            at += recordLength;
            if (fd < first || fd == keep || fd == listing) continue;
            Call(SYS_close, fd);
            closed = true;
        }
        if (closed && Call(SYS_lseek, listing, 0, SEEK_SET) != 0) {
            Call(SYS_close, listing);
            return false;
        }
    }
    Call(SYS_close, listing);
    return true;
}

// Closes every descriptor from `first` on but `keep`. close_range may be
// missing (kernels before 5.9) or refused by a container's system-call
// filter; then only the open ones are closed, as /proc lists them. Only
// where that cannot be read either is each number up to the descriptor
// limit closed, which is every one this process can hold.
void CloseDescriptorsFrom(unsigned first, int keep) {
    const unsigned kept = keep >= 0 ? static_cast<unsigned>(keep) : 0;
    const bool ranged = keep < 0 || kept < first
                            ? Call(SYS_close_range, first, ~0u, 0) == 0
                            : (kept == first || Call(SYS_close_range, first, kept - 1, 0) == 0) &&
                                  Call(SYS_close_range, kept + 1, ~0u, 0) == 0;
    if (ranged || CloseListedDescriptors(first, keep)) return;
    struct {
        uint64_t soft;
        uint64_t hard;
    } limit{};
    const uint64_t end = Call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0
                             ? std::min<uint64_t>(limit.soft, uint64_t{1} << 31)
                             : uint64_t{1} << 20;
    for (uint64_t fd = first; fd < end; ++fd)
        if (static_cast<long>(fd) != keep) Call(SYS_close, static_cast<long>(fd));
}

// Whether an exec failing with `error` lets a search go on to the next
// folder of PATH, as execvp's search does.
bool SearchGoesOn(int error) {
    return error == EACCES || error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
           error == ETIMEDOUT;
}

[[noreturn]] void RunChild(const ChildPlan& plan, int report) {
    // Default handlers first, so that no handler of ours runs once the
    // signals are let through; ignored ones are not ignored any more.
    struct KernelAction {
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } defaults{};
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) Call(SYS_rt_sigaction, s, reinterpret_cast<long>(&defaults), 0, sizeof(uint64_t));
    const uint64_t none = 0;
    Call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    if (plan.newSession && Call(SYS_setsid) < 0) ChildFails(report, errno);
    // The report pipe and the output end move above the standard streams
    // and the descriptor passed on, before any of those is made: started
    // with its own streams closed, this process may hold them at 0 to 2,
    // where /dev/null would replace the report (a failed start would read
    // as a start), and a dup2 of the output end onto its own number would
    // keep close-on-exec (the program's output closed).
    const long floor = plan.passDescriptor >= 0 ? kPassedDescriptor + 1 : kPassedDescriptor;
    const long movedReport = MoveUpTo(report, floor);
    if (movedReport < 0) ChildFails(report, errno);
    report = static_cast<int>(movedReport);
    const long outputEnd = plan.output == ChildOutput::Pipe ? MoveUpTo(plan.outputEnd, floor) : -1;
    if (plan.output == ChildOutput::Pipe && outputEnd < 0) ChildFails(report, errno);
    if (plan.nullInput && !OpenNullAs(0, O_RDONLY)) ChildFails(report, errno);
    if (plan.output == ChildOutput::Pipe && Call(SYS_dup2, outputEnd, 1) != 1) ChildFails(report, errno);
    if (plan.output == ChildOutput::Null && !OpenNullAs(1, O_WRONLY)) ChildFails(report, errno);
    if (plan.passDescriptor >= 0 && Call(SYS_dup2, plan.passDescriptor, kPassedDescriptor) != kPassedDescriptor)
        ChildFails(report, errno);
    // Every descriptor but the standard streams, the one passed on and the
    // report pipe, which closes on exec.
    CloseDescriptorsFrom(static_cast<unsigned>(floor), report);
    if (plan.drop) {
        // Groups, then group, then user: each later step takes the right to
        // do the earlier ones. Every id is checked, so that a half-made
        // switch never reaches the exec.
        const gid_t* groups = plan.groupCount > 0 ? plan.groups : &plan.gid;
        const size_t count = plan.groupCount > 0 ? plan.groupCount : 1;
        if (Call(SYS_setgroups, static_cast<long>(count), reinterpret_cast<long>(groups)) != 0 ||
            Call(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
            Call(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0)
            ChildFails(report, errno);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        if (Call(SYS_getresuid, reinterpret_cast<long>(&ruid), reinterpret_cast<long>(&euid),
                 reinterpret_cast<long>(&suid)) != 0 ||
            Call(SYS_getresgid, reinterpret_cast<long>(&rgid), reinterpret_cast<long>(&egid),
                 reinterpret_cast<long>(&sgid)) != 0 ||
            ruid != plan.uid || euid != plan.uid || suid != plan.uid || rgid != plan.gid || egid != plan.gid ||
            sgid != plan.gid)
            ChildFails(report, EPERM);
    }
    if (plan.workingDirectory != nullptr) {
        if (Call(SYS_chdir, reinterpret_cast<long>(plan.workingDirectory)) != 0) ChildFails(report, errno);
    } else if (plan.drop && Call(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>("."), X_OK) != 0) {
        // Ours is a folder the user may not use (root's home, where pkexec
        // starts an elevated copy): the user's home, else the root folder.
        if (plan.home == nullptr || plan.home[0] == '\0' || Call(SYS_chdir, reinterpret_cast<long>(plan.home)) != 0)
            Call(SYS_chdir, reinterpret_cast<long>("/"));
    }
    // With the ids and the folder the program runs with, so that what the
    // search skips is what this user may not execute.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* candidate = plan.candidates; *candidate != nullptr; ++candidate) {
        Call(SYS_execve, reinterpret_cast<long>(*candidate), reinterpret_cast<long>(plan.argv),
             reinterpret_cast<long>(plan.envp));
        error = errno;
        if (!SearchGoesOn(error)) ChildFails(report, error);
        denied = denied || error == EACCES;
    }
    ChildFails(report, denied ? EACCES : error);
}

// Starts the child with the bare system call (no fork handlers, nothing
// that allocates); its pid once the program runs, else -1 with the
// errno-style reason. The caller's errno is kept.
pid_t StartChild(const ChildPlan& plan, int* error) {
    const int savedErrno = errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        errno = savedErrno;
        return -1;
    }
    // Every signal stays blocked from before the copy is made until the
    // child has put the default handlers back: a signal meeting it earlier
    // would run one of our handlers (the crash handler's, a shutdown
    // flag's) inside the copy.
    const uint64_t all = ~uint64_t{0};
    uint64_t ours = 0;
    Call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&ours), sizeof all);
    const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) RunChild(plan, report[1]);
    const int cloneError = errno;
    Call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&ours), 0, sizeof ours);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        *error = cloneError;
        errno = savedErrno;
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    errno = savedErrno;
    if (n == 0) return static_cast<pid_t>(pid);  // the pipe closed on exec
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
    *error = n == static_cast<ssize_t>(sizeof childError) && childError != 0 ? childError : ECHILD;
    return -1;
}

// The value of `name` in an environment list; null when it has none.
const char* EnvironmentValue(const std::vector<std::string>& environment, const std::string& name) {
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
            return entry.c_str() + name.size() + 1;
    return nullptr;
}

// Where the child looks for `program`: the program itself when it names a
// path; else, as execvp searches, each folder of the PATH the program gets
// (the system's default path without one), an empty folder meaning the
// working folder.
std::vector<std::string> SearchCandidates(const std::string& program, const char* path) {
    if (program.find('/') != std::string::npos) return {program};
    std::string folders;
    if (path != nullptr) {
        folders = path;
    } else {
        char fallback[256];
        const size_t length = ::confstr(_CS_PATH, fallback, sizeof fallback);
        folders = length > 0 && length <= sizeof fallback ? fallback : "/bin:/usr/bin";
    }
    std::vector<std::string> candidates;
    size_t begin = 0;
    for (;;) {
        const size_t end = std::min(folders.find(':', begin), folders.size());
        candidates.push_back(end > begin ? JoinPath(folders.substr(begin, end - begin), program) : program);
        if (end == folders.size()) break;
        begin = end + 1;
    }
    return candidates;
}

// Whether an environment entry names a variable of the user's own session
// that a program started for them keeps: the display, the terminal and the
// locale.
bool IsSessionVariable(const std::string& entry) {
    static const char* const kNames[] = {"DISPLAY", "XAUTHORITY", "TERM", "LANG", "LANGUAGE"};
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = entry.substr(0, equals);
    if (name.rfind("LC_", 0) == 0) return true;
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The user's shell when /etc/shells lists it as a login shell, else
// /bin/sh: an account without one (nologin, false) still gets a shell that
// programs such as pkexec accept.
std::string LoginShellOf(const UserIdentity& user) {
    std::ifstream shells("/etc/shells");
    for (std::string line; !user.shell.empty() && std::getline(shells, line);)
        if (line == user.shell) return user.shell;
    return "/bin/sh";
}

// The environment of a program started for `user`: who they are, a search
// path of the system's folders only, and the session variables of ours;
// nothing else of the environment root's rights came with.
std::vector<std::string> EnvironmentFor(const UserIdentity& user) {
    std::vector<std::string> texts = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + LoginShellOf(user),
        std::string("PATH=") + kUserSearchPath,
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (IsSessionVariable(*entry)) texts.emplace_back(*entry);
    return texts;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : m_state(std::move(state)) {}

ChildProcess::~ChildProcess() { CloseOutput(); }

pid_t ChildProcess::Pid() const { return m_state->pid; }

bool ChildProcess::WaitForExit(uint32_t timeoutMs) {
    State& s = *m_state;
    if (s.ours && s.waiter) {
        std::unique_lock<std::mutex> lock(s.mutex);
        return s.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&s] { return s.exited; });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.exited) return true;
            if (s.ours ? TryReap(s) : WatchedProcessGone(s)) {
                s.exited = true;
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(kWatchPollMs)));
    }
}

int ChildProcess::ExitStatus() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->status;
}

bool ChildProcess::Signal(int signal) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->ours || m_state->exited) return false;
    return kill(m_state->pid, signal) == 0;
}

bool ChildProcess::HasOutput() const { return m_output >= 0; }

bool ChildProcess::DrainOutput(uint32_t timeoutMs) { return ReadOutput(nullptr, 0, timeoutMs); }

bool ChildProcess::ReadOutput(std::string* text, size_t limit, uint32_t timeoutMs) {
    if (m_output < 0) return false;
    pollfd entry{m_output, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeoutMs > 60000 ? 60000 : timeoutMs));
    if (ready < 0 && errno != EINTR) {
        CloseOutput();
    } else if (ready > 0) {
        char buffer[1024];
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) CloseOutput();
        if (n > 0 && text != nullptr && text->size() < limit) {
            text->append(buffer, std::min(static_cast<size_t>(n), limit - text->size()));
        }
    }
    return m_output >= 0;
}

void ChildProcess::CloseOutput() {
    if (m_output >= 0) close(m_output);
    m_output = -1;
}

bool PreparedLaunch::Prepare(bool keepAdministratorRights) {
    m_prepared = false;
    // A copy with root's rights that acts for another user starts programs
    // as that user (see the header).
    m_drop = !keepAdministratorRights && IsAdministrator() && UserId() != 0;
    m_groups.clear();
    if (m_drop) {
        UserIdentity user;
        if (!LookUpUserIdentity(UserId(), &user, nullptr)) return false;
        m_uid = user.uid;
        m_gid = user.gid;
        m_groups = user.groups;
        m_home = user.home;
        m_environment = EnvironmentFor(user);
    } else {
        m_uid = geteuid();
        m_gid = getegid();
        m_home.clear();
        m_environment.clear();
        for (char** entry = environ; *entry != nullptr; ++entry) m_environment.emplace_back(*entry);
    }
    m_envp = Pointers(m_environment);
    m_prepared = true;
    return true;
}

ChildPlan PreparedLaunch::PlanFor(const char* const* candidates, char* const* argv) const {
    ChildPlan plan;
    plan.candidates = candidates;
    plan.argv = argv;
    plan.envp = m_envp.data();
    plan.drop = m_drop;
    plan.uid = m_uid;
    plan.gid = m_gid;
    plan.groups = m_groups.data();
    plan.groupCount = m_groups.size();
    plan.home = m_drop ? m_home.c_str() : nullptr;
    return plan;
}

pid_t PreparedLaunch::Start(const char* program, char* const* argv) const {
    if (!m_prepared || program == nullptr || program[0] == '\0' || argv == nullptr) return -1;
    const char* const candidates[] = {program, nullptr};
    const ChildPlan plan = PlanFor(candidates, argv);
    int error = 0;
    return StartChild(plan, &error);
}

std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber) {
    auto fail = [errorNumber](int error) -> std::shared_ptr<ChildProcess> {
        if (errorNumber != nullptr) *errorNumber = error;
        return nullptr;
    };
    if (request.program.empty()) return fail(ENOENT);

    PreparedLaunch as;
    if (!as.Prepare(request.keepAdministratorRights)) return fail(EPERM);
    // The elevation helper's watch descriptor passes only to a program that
    // keeps our ids: nothing started as another user is asked to hand one on.
    if (as.Drops() && request.passDescriptor >= 0) return fail(EINVAL);

    std::vector<std::string> texts;
    texts.reserve(request.arguments.size() + 1);
    texts.push_back(request.program);
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = Pointers(texts);
    const std::vector<std::string> paths =
        request.searchPath ? SearchCandidates(request.program, EnvironmentValue(as.m_environment, "PATH"))
                           : std::vector<std::string>{request.program};
    std::vector<const char*> candidates;
    candidates.reserve(paths.size() + 1);
    for (const std::string& path : paths) candidates.push_back(path.c_str());
    candidates.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (request.output == ChildOutput::Pipe && pipe2(pipeEnds, O_CLOEXEC) != 0) return fail(errno);
    // A copy above the descriptors the child's set-up writes, so that its
    // move to descriptor 3 is a real duplication (which clears close-on-exec).
    int passed = -1;
    if (request.passDescriptor >= 0) {
        passed = fcntl(request.passDescriptor, F_DUPFD_CLOEXEC, kPassedDescriptor + 1);
        if (passed < 0) {
            const int error = errno;
            for (int end : pipeEnds) {
                if (end >= 0) close(end);
            }
            return fail(error);
        }
    }

    ChildPlan plan = as.PlanFor(candidates.data(), argv.data());
    plan.workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    plan.output = request.output;
    plan.outputEnd = pipeEnds[1];
    plan.nullInput = request.nullInput;
    plan.newSession = request.newSession;
    plan.passDescriptor = passed;
    int rc = 0;
    const pid_t pid = StartChild(plan, &rc);
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    if (passed >= 0) close(passed);
    if (pid <= 0) {
        if (pipeEnds[0] >= 0) close(pipeEnds[0]);
        return fail(rc != 0 ? rc : ECHILD);
    }

    auto state = std::make_shared<ChildProcess::State>();
    state->pid = pid;
    StartWaiter(state);
    auto child = std::make_shared<ChildProcess>(state);
    child->m_output = pipeEnds[0];
    if (errorNumber != nullptr) *errorNumber = 0;
    return child;
}

std::shared_ptr<ChildProcess> WatchProcess(pid_t pid) {
    ProcessStat stat;
    if (!ReadProcessStat(pid, &stat)) return nullptr;
    auto state = std::make_shared<ChildProcess::State>();
    state->pid = pid;
    state->ours = false;
    state->startTicks = stat.startTicks;
    return std::make_shared<ChildProcess>(state);
}

}  // namespace Platform
