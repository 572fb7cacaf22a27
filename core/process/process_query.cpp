/*
 * Answers questions about running processes from the platform's process list and per-process data.
 * For bundles, RunningBundles takes a fresh list, BundleLocation cuts each executable path down to
 * its bundle, and the public functions compare names or paths without regard to case. Nothing is
 * kept between calls, so an answer can be out of date as soon as it is returned.
 */
#include <cstring>
#include <string>

#include "core/file/path.h"
#include "core/process/process.h"
#include "core/string/string.h"
#include "core/string/string_compare.h"
#include "platform/process_list.h"

namespace Valdrex {
namespace Process {

namespace {

constexpr size_t kPathCapacity = 1024;

struct RunningBundle {
    std::string path;
    pid_t pid;
};

// "/a/X.app" for an executable in "/a/X.app/Contents/MacOS/"; empty for
// one outside a bundle.
std::string BundleLocation(const std::string& executable) {
    static const char kMacOS[] = ".app/Contents/MacOS/";
    // The last match picks the innermost of nested bundles. In "/a/X.app/Contents/MacOS/X" it is
    // at 4, and at + 4 keeps ".app", giving "/a/X.app".
    const size_t at = executable.rfind(kMacOS);
    if (at == std::string::npos || at == 0 || executable[at - 1] == '/') return std::string();
    // A further slash means the executable lies in a subdirectory of MacOS, which does not count.
    if (executable.find('/', at + sizeof kMacOS - 1) != std::string::npos) return std::string();
    return executable.substr(0, at + 4);
}

std::vector<RunningBundle> RunningBundles() {
    std::vector<RunningBundle> bundles;
    for (const Platform::RunningProcess& process : Platform::ListRunningProcesses()) {
        std::string bundle = BundleLocation(process.executable);
        if (!bundle.empty() && bundle.size() < kPathCapacity) bundles.push_back({std::move(bundle), process.pid});
    }
    return bundles;
}

}  // namespace

bool IsBundleRunning(const char* path, bool byName) {
    if (path == nullptr || std::strlen(path) >= kPathCapacity) return false;
    char normalized[kPathCapacity];
    File::NormalizeSeparators(path, normalized, sizeof normalized);
    const size_t length = std::strlen(normalized);
    const std::vector<RunningBundle> bundles = RunningBundles();
    if (byName) {
        for (const RunningBundle& bundle : bundles) {
            if (String::EqualsNoCaseN(File::GetFileName(bundle.path.c_str()), normalized, length)) return true;
        }
    }
    for (const RunningBundle& bundle : bundles) {
        const size_t n = bundle.path.size();
        // The given path may be the bundle or something inside it. The character after the match
        // must end a path component, so "/a/X.apple" does not match "/a/X.app".
        if (length >= n && String::EqualsNoCaseN(normalized, bundle.path.c_str(), n) &&
            (normalized[n] == '/' || normalized[n] == '\0'))
            return true;
    }
    return false;
}

// Calls back once per process, so a bundle with two processes is reported twice. The path pointer
// is valid only during the callback. True means the arguments were usable, even if nothing
// matched.
bool ForEachRunningBundle(const char* name, BundleCallback callback, void* userData) {
    if (name == nullptr || callback == nullptr) return false;
    for (const RunningBundle& bundle : RunningBundles()) {
        const char* fileName = File::GetFileName(bundle.path.c_str());
        if (String::EqualsNoCaseN(fileName, name, std::strlen(fileName)))
            callback(bundle.path.c_str(), bundle.pid, userData);
    }
    return true;
}

bool Exists(int32_t pid) {
    Platform::ProcessStat stat;
    return Platform::ReadProcessStat(pid, &stat);
}

// On failure the buffer is left untouched.
bool GetName(int32_t pid, char* buffer, size_t capacity) {
    Platform::ProcessStat stat;
    if (buffer == nullptr || capacity == 0 || !Platform::ReadProcessStat(pid, &stat)) return false;
    String::Copy(buffer, stat.name.c_str(), capacity);
    return true;
}

// Zero stands for a start time that could not be read.
Time::Timestamp GetStartTime(int32_t pid) {
    int64_t seconds = 0;
    return Platform::GetProcessStartTime(pid, &seconds) ? Time::FromTimeT(seconds) : 0;
}

int32_t GetCurrentPid() { return Platform::CurrentProcessId(); }

}  // namespace Process
}  // namespace Valdrex
