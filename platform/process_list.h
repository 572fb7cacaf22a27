// What runs on the machine, read from /proc: the processes that run as
// the same user as this one, and the name and start time of any process by
// id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct RunningProcess {
    pid_t pid = -1;
    std::string executable;  // the target of /proc/<pid>/exe
};

// Every process running as this process's effective user whose
// executable can be read, in /proc order.
std::vector<RunningProcess> ListRunningProcesses();

// The fields of /proc/<pid>/stat this layer uses.
struct ProcessStat {
    std::string name;         // the command name (at most 15 bytes)
    char state = '?';         // R, S, D, Z (ended, not yet collected), X ...
    uint64_t flags = 0;       // the kernel's task flags (kProcessExiting)
    uint64_t startTicks = 0;  // clock ticks after boot
};

// The task flag of a process that has begun to end: its descriptors are
// being closed, and it is about to become a zombie.
constexpr uint64_t kProcessExiting = 0x4;

// The process has ended or is ending: a zombie, dead, or exiting.
bool IsEnding(const ProcessStat& stat);

// Reads /proc/<pid>/stat; false when no such process exists.
bool ReadProcessStat(pid_t pid, ProcessStat* out);
// Parses one stat line; the name may hold blanks and parentheses.
bool ParseProcessStat(const std::string& text, ProcessStat* out);

// When the process started, in whole seconds since 1970-01-01 UTC.
bool GetProcessStartTime(pid_t pid, int64_t* unixSeconds);

pid_t CurrentProcessId();

}  // namespace Platform
