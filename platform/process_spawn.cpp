#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// What the child of ForkAsUser needs, all made before the fork: after it
// the child only makes system calls (this process has other threads, and
// whatever lock one of them held stays held in the copy).
struct UserChild {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const UserIdentity* user = nullptr;
    const char* workingDirectory = nullptr;  // null: ours
    ChildOutput output = ChildOutput::Inherit;
    int outputEnd = -1;  // the pipe's write end for ChildOutput::Pipe
    bool nullInput = false;
    bool newSession = false;
};

[[noreturn]] void ChildFails(int report) {
    const int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

bool OpenNullAs(int target, int flags) {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = dup2(fd, target) == target;
    close(fd);
    return ok;
}

[[noreturn]] void RunAsUser(const UserChild& child, int report) {
    // Default handlers first, so that no handler of ours runs once the
    // signals are let through.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (child.newSession && setsid() < 0) ChildFails(report);
    if (child.nullInput && !OpenNullAs(0, O_RDONLY)) ChildFails(report);
    if (child.output == ChildOutput::Pipe && dup2(child.outputEnd, 1) != 1) ChildFails(report);
    if (child.output == ChildOutput::Null && !OpenNullAs(1, O_WRONLY)) ChildFails(report);
    // Every descriptor but the standard streams and the report pipe, which
    // closes on exec.
    if (report > 3) close_range(3, static_cast<unsigned>(report - 1), 0);
    close_range(static_cast<unsigned>(report + 1), ~0u, 0);
    // Groups, then group, then user: each later step takes the right to do
    // the earlier ones. Every id is checked, so that a half-made switch
    // never reaches the exec.
    const UserIdentity& user = *child.user;
    if (setgroups(user.groups.size(), user.groups.data()) != 0) ChildFails(report);
    if (setresgid(user.gid, user.gid, user.gid) != 0) ChildFails(report);
    if (setresuid(user.uid, user.uid, user.uid) != 0) ChildFails(report);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != user.uid ||
        euid != user.uid || suid != user.uid || rgid != user.gid || egid != user.gid || sgid != user.gid) {
        errno = EPERM;
        ChildFails(report);
    }
    if (child.workingDirectory != nullptr && chdir(child.workingDirectory) != 0) ChildFails(report);
    execve(child.program, child.argv, child.envp);
    ChildFails(report);
}

// Starts `child` as its user; the pid, or -1 with the errno-style reason.
pid_t ForkAsUser(const UserChild& child, int* error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) RunAsUser(child, report[1]);
    const int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        *error = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == 0) return pid;  // the pipe closed on exec
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = n == static_cast<ssize_t>(sizeof childError) && childError != 0 ? childError : ECHILD;
    return -1;
}

// `program` looked up in PATH the way execvp does, for a child that must
// not search after the fork.
std::string FindInPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= folders.size()) {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > begin ? folders.substr(begin, end - begin) : ".";
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return program;
}

// Our environment with the account's HOME, USER and LOGNAME.
std::vector<std::string> EnvironmentOf(const UserIdentity& user) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("HOME=", 0) == 0 || text.rfind("USER=", 0) == 0 || text.rfind("LOGNAME=", 0) == 0) continue;
        texts.push_back(text);
    }
    texts.push_back("HOME=" + user.home);
    texts.push_back("USER=" + user.name);
    texts.push_back("LOGNAME=" + user.name);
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

std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber) {
    auto fail = [errorNumber](int error) -> std::shared_ptr<ChildProcess> {
        if (errorNumber != nullptr) *errorNumber = error;
        return nullptr;
    };
    if (request.program.empty()) return fail(ENOENT);

    // A copy with root's rights that acts for another user starts programs
    // as that user (see the header).
    const bool asUser = !request.keepAdministratorRights && IsAdministrator() && UserId() != 0;
    UserIdentity user;
    if (asUser && !LookUpUserIdentity(UserId(), &user, nullptr)) return fail(EPERM);
    // The elevation helper's watch descriptor passes only through a plain
    // spawn: nothing started as another user is asked to hand one on.
    if (asUser && request.passDescriptor >= 0) return fail(EINVAL);

    std::vector<std::string> texts;
    texts.reserve(request.arguments.size() + 1);
    texts.push_back(request.program);
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = Pointers(texts);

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

    pid_t pid = -1;
    int rc = 0;
    if (asUser) {
        const std::string program = request.searchPath ? FindInPath(request.program) : request.program;
        std::vector<std::string> environment = EnvironmentOf(user);
        std::vector<char*> envp = Pointers(environment);
        UserChild child;
        child.program = program.c_str();
        child.argv = argv.data();
        child.envp = envp.data();
        child.user = &user;
        child.workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
        child.output = request.output;
        child.outputEnd = pipeEnds[1];
        child.nullInput = request.nullInput;
        child.newSession = request.newSession;
        pid = ForkAsUser(child, &rc);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);

        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (request.newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes, flags);

        if (request.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (request.output == ChildOutput::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        } else if (request.output == ChildOutput::Null) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        if (!request.workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
        // Only the standard streams pass to the program: libraries such as
        // libcurl open descriptors without close-on-exec, and a child holding a
        // copy of a connection or a wake-up pipe keeps it open after we close it.
        if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, kPassedDescriptor);
        posix_spawn_file_actions_addclosefrom_np(&actions, passed >= 0 ? kPassedDescriptor + 1 : kPassedDescriptor);

        rc = request.searchPath
                 ? posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ)
                 : posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    if (passed >= 0) close(passed);
    if (rc != 0 || pid <= 0) {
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
