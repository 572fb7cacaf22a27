// Starting other programs and watching them end. A program is always
// started directly with an argument vector (never through a shell), with no
// blocked signals and default handlers whatever this process has blocked
// for its own threads, and with no descriptor of ours but the standard
// streams (and the one a request passes on purpose). Every started child
// is reaped by a small waiter thread, so none is ever left a zombie whether
// or not anyone watches it.
//
// A run with administrator rights that acts for another user (an elevated
// copy, UserId() not root) starts every program as that user: the child
// takes the user's groups, primary group and uid, in that order and
// checked, before it executes anything, and gets the user's HOME, USER and
// LOGNAME. What that user or their group can change thus never runs as
// root. Only a caller that must keep root's rights asks for it, and it
// starts only what CheckRootOnlyProgram (platform/trusted_path.h) passed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Where the child's standard output goes.
enum class ChildOutput {
    Inherit,  // this process's standard output
    Pipe,     // a pipe this process reads (ChildProcess::DrainOutput)
    Null,     // /dev/null
};

struct SpawnRequest {
    std::string program;                 // a path, or a name looked up in PATH with searchPath
    bool searchPath = false;
    std::vector<std::string> arguments;  // argv[1...]; argv[0] is `program`
    std::string workingDirectory;        // empty: this process's
    ChildOutput output = ChildOutput::Inherit;
    bool nullInput = false;              // standard input from /dev/null
    bool newSession = false;             // its own session, apart from our terminal
    bool keepAdministratorRights = false;  // run as root even when acting for another user
    // When set, this descriptor reaches the program as its descriptor 3,
    // the one descriptor besides the standard streams (the elevated start
    // watches it close when the helper runs its target).
    int passDescriptor = -1;
};

// A process this one started (or, from WatchProcess, one it merely
// watches). Shared between its owner and the waiter thread.
class ChildProcess {
public:
    struct State;
    explicit ChildProcess(std::shared_ptr<State> state);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const;
    // True once the process has ended; waits at most `timeoutMs` (0: a look).
    bool WaitForExit(uint32_t timeoutMs);
    // The exit code, or 128 + the signal that ended it; -1 while it runs and
    // for a watched process that is not our child.
    int ExitStatus() const;
    // Sends `signal` to our child while it has not been collected, so the
    // signal can never reach a later process that got its id. False for a
    // collected child and for a watched process.
    bool Signal(int signal);

    // The read end of the output pipe, while open.
    bool HasOutput() const;
    // Reads and drops what the child wrote, waiting at most `timeoutMs` for
    // some; at the end of the stream the pipe is closed. True while open.
    bool DrainOutput(uint32_t timeoutMs);
    // Like DrainOutput, but appends what was read to `text`, keeping at
    // most `limit` bytes in it (the rest is read and dropped).
    bool ReadOutput(std::string* text, size_t limit, uint32_t timeoutMs);
    void CloseOutput();

private:
    std::shared_ptr<State> m_state;
    int m_output = -1;
    friend std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber);
};

// Starts the program. Null on failure with the errno-style reason in
// `errorNumber` (a program that cannot be executed fails here).
std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber);

// Watches a process that is not our child: it has ended once its
// /proc/<pid> entry is gone or belongs to a later process. Null when no
// such process runs now.
std::shared_ptr<ChildProcess> WatchProcess(pid_t pid);

}  // namespace Platform
