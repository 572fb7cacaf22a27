// Starting other programs and watching them end. A program is always
// started directly with an argument vector (never through a shell), with no
// blocked signals and default handlers whatever this process has blocked
// or ignored for its own threads, and with no descriptor of ours but the
// standard streams (and the one a request passes on purpose). Every start
// goes through one child set-up, made of system calls only after the copy
// (StartChild in the source): the streams, the session, the descriptors,
// the ids, the working folder and the PATH search are made there alike
// for every program. Every started child is reaped by a small waiter
// thread, so none is ever left a zombie whether or not anyone watches it.
//
// A run with administrator rights that acts for another user (an elevated
// copy, UserId() not root) starts every program as that user: the child
// takes the user's groups, primary group and uid, in that order and
// checked, before it executes anything. It gets a fixed environment, not
// ours: the user's HOME, USER, LOGNAME and SHELL (/bin/sh when /etc/shells
// does not list the account's as a login shell), the PATH
// kUserSearchPath, and from ours only the display (DISPLAY, XAUTHORITY),
// the terminal (TERM) and the locale (LANG, LANGUAGE, LC_*). It keeps our
// working folder only when the user may search it; else (root's home,
// where pkexec starts us) it starts in the user's home, or in "/". What
// that user or their group can change thus never runs as root, and nothing
// of the environment root's rights came with reaches it. Only a caller that must
// keep root's rights asks for it, and it starts only what
// CheckRootOnlyProgram (platform/trusted_path.h) passed. That drop and that
// environment are made in one place, PreparedLaunch, for every program
// started as the user: the agent, the client and the error reporter alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

struct ChildPlan;  // what a started child does before its exec

// The search path of a program started as the user this run acts for.
constexpr const char* kUserSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Where the child's standard output goes.
enum class ChildOutput {
    Inherit,  // this process's standard output
    Pipe,     // a pipe this process reads (ChildProcess::DrainOutput)
    Null,     // /dev/null
};

struct SpawnRequest {
    // A path, or with searchPath a name looked up as execvp does in the
    // PATH the program gets (kUserSearchPath for one started as the user).
    std::string program;
    bool searchPath = false;
    std::vector<std::string> arguments;  // argv[1...]; argv[0] is `program`
    std::string workingDirectory;        // empty: this process's (see above for the user's)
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

// Who a program started by this run runs as, and with which environment,
// made before the start: the user this run acts for when it has root's
// rights for another user, else this process's own ids. Prepare allocates
// and reads the user database; Start makes system calls only (no
// allocation, no lock, no dynamic loader), so that a crash handler can start
// a program with what it prepared beforehand.
class PreparedLaunch {
public:
    PreparedLaunch() = default;
    PreparedLaunch(const PreparedLaunch&) = delete;
    PreparedLaunch& operator=(const PreparedLaunch&) = delete;

    // False when the user to start programs as is unknown to the user
    // database: nothing may then be started for them. With
    // `keepAdministratorRights` the ids stay this process's.
    bool Prepare(bool keepAdministratorRights = false);
    bool Drops() const { return m_drop; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

    // Starts `program` (a path) with `argv` (argv[0] included, ending with
    // null) and only the standard streams; the child's pid once the program
    // runs (the caller collects it), -1 when it could not be started.
    pid_t Start(const char* program, char* const* argv) const;

private:
    friend std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber);
    ChildPlan PlanFor(const char* const* candidates, char* const* argv) const;

    bool m_prepared = false;
    bool m_drop = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
    std::string m_home;  // where a program started as the user goes when our folder is not theirs
    std::vector<std::string> m_environment;
    std::vector<char*> m_envp;  // into m_environment, ending with null
};

// Starts the program. Null on failure with the errno-style reason in
// `errorNumber` (a program that cannot be executed fails here).
std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, int* errorNumber);

// Watches a process that is not our child: it has ended once its
// /proc/<pid> entry is gone or belongs to a later process. Null when no
// such process runs now.
std::shared_ptr<ChildProcess> WatchProcess(pid_t pid);

}  // namespace Platform
