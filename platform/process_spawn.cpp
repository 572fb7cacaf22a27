#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process_list.h"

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

void StartWaiter(const std::shared_ptr<ChildProcess::State>& state) {
    auto wait = [state] {
        // Waits for the end without collecting it, then collects it under
        // the lock: while `exited` is false the id still names the child.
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
    };
    try {
        std::thread(wait).detach();
    } catch (const std::system_error&) {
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

    std::vector<std::string> texts;
    texts.reserve(request.arguments.size() + 1);
    texts.push_back(request.program);
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = request.searchPath
                       ? posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ)
                       : posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
