/*
 * Turns the text files of /proc into process records. The listing walks the numeric folders and
 * keeps those owned by the effective user whose exe link can be read. A start time is pieced
 * together from two files: the process's stat line gives ticks since boot, and /proc/stat gives
 * the boot time. Nothing is cached, so each call sees the processes as they are at that moment.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace Platform {

namespace {

bool ParsePid(const char* text, pid_t* pid) {
    const char* end = text;
    while (*end != '\0') ++end;
    if (end == text) return false;
    pid_t value = 0;
    auto [stop, ec] = std::from_chars(text, end, value);
    // The whole text must be digits: "12a" stops early and "self" fails to parse, so other /proc
    // entries drop out.
    if (ec != std::errc() || stop != end || value <= 0) return false;
    *pid = value;
    return true;
}

std::string ReadLink(const std::string& path) {
    std::string buffer(4096, '\0');
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a full buffer counts as failure; the longest
    // accepted target is 4095 bytes.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

bool BootTime(int64_t* seconds) {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "btime ") != 0) continue;
        const char* begin = line.data() + 6;
        auto [stop, ec] = std::from_chars(begin, line.data() + line.size(), *seconds);
        return ec == std::errc() && stop != begin;
    }
    return false;
}

}  // namespace

std::vector<RunningProcess> ListRunningProcesses() {
    std::vector<RunningProcess> list;
    const uid_t self = geteuid();
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return list;
    while (const dirent* entry = readdir(dir)) {
        RunningProcess process;
        if (!ParsePid(entry->d_name, &process.pid)) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat info;
        // A process that ends after readdir named it fails here or at its link, and is left out.
        if (stat(folder.c_str(), &info) != 0 || info.st_uid != self) continue;
        process.executable = ReadLink(folder + "/exe");
        if (!process.executable.empty()) list.push_back(std::move(process));
    }
    closedir(dir);
    return list;
}

bool ParseProcessStat(const std::string& text, ProcessStat* out) {
    const size_t open = text.find('(');
    // The last parenthesis closes the name, since the name may hold some itself: "7 (a) b) S"
    // gives "a) b".
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // After the name: state (field 3), flags (field 9) ... starttime (field 22).
    std::istringstream rest(text.substr(close + 1));
    std::string field, state;
    uint64_t flags = 0;
    auto number = [](const std::string& text, uint64_t* value) {
        auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
        return ec == std::errc() && stop == text.data() + text.size();
    };
    for (int index = 3; index <= 22; ++index) {
        if (!(rest >> field)) return false;
        if (index == 3) state = field;
        if (index == 9 && !number(field, &flags)) return false;
    }
    uint64_t ticks = 0;
    // The loop ends with field 22 still in `field`, which is the start time. `out` is written only
    // after this check, so a failed parse leaves it unchanged.
    if (state.size() != 1 || !number(field, &ticks)) return false;
    out->name = text.substr(open + 1, close - open - 1);
    out->state = state[0];
    out->flags = flags;
    out->startTicks = ticks;
    return true;
}

bool IsEnding(const ProcessStat& stat) {
    return stat.state == 'Z' || stat.state == 'X' || (stat.flags & kProcessExiting) != 0;
}

bool ReadProcessStat(pid_t pid, ProcessStat* out) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    return ParseProcessStat(line, out);
}

bool GetProcessStartTime(pid_t pid, int64_t* unixSeconds) {
    ProcessStat stat;
    int64_t boot = 0;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // With boot at 1000, 250 ticks and 100 ticks a second, the result is 1002: the division drops
    // the part second.
    if (ticksPerSecond <= 0 || !ReadProcessStat(pid, &stat) || !BootTime(&boot)) return false;
    *unixSeconds = boot + static_cast<int64_t>(stat.startTicks / static_cast<uint64_t>(ticksPerSecond));
    return true;
}

pid_t CurrentProcessId() { return getpid(); }

}  // namespace Platform
