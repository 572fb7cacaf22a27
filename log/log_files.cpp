/*
 * Sets up logging to a time-stamped file and clears out older ones. The initialisers derive the
 * file name from the current UTC time, open a sink on it and hand it to the registry; one works by
 * path, the other relative to an open folder and reports failure. The clean-up first lists the
 * whole folder, splitting matches into expired files and per-name groups, then trims the groups,
 * and only then deletes, so a broken listing costs no file.
 */
#include "log/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "log/file_sink.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "log/sink_registry.h"
#include "log/utc_clock.h"
#include "platform/path_text.h"

namespace hcy {
namespace log {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// 14 days are 1,209,600 seconds, or 1,209,600,000,000 microseconds, hence the 64-bit arithmetic.
constexpr int64_t kMaxAgeMicros = 14LL * 24 * 3600 * kMicrosPerSecond;
constexpr size_t kKeepPerName = 15;

using Platform::JoinPath;

// "20140506T070809" and, when the microseconds are not zero, ".010203".
std::string IsoBasicTime(int64_t micros) {
    int64_t seconds = micros / kMicrosPerSecond;
    int64_t fraction = micros % kMicrosPerSecond;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 gives seconds 0 and
    // fraction -1, corrected to -1 and 999999.
    if (fraction < 0) {
        fraction += kMicrosPerSecond;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    struct tm cal {};
    if (gmtime_r(&t, &cal) == nullptr) return "00000000T000000";
    char text[48];
    int n = std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", cal.tm_year + 1900,
                          cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec);
    if (fraction != 0 && n > 0 && static_cast<size_t>(n) < sizeof(text)) {
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), ".%06lld",
                      static_cast<long long>(fraction));
    }
    return text;
}

// Folds A to Z only, so matching does not depend on the locale.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (suffix.size() > text.size()) return false;
    const size_t start = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (AsciiLower(text[start + i]) != AsciiLower(suffix[i])) return false;
    }
    return true;
}

struct LogFileRecord {
    int64_t mtimeSeconds;
    std::string name;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void InitializeFileLogging(const std::string& directory, const std::string& name) {
    EnableLogging();
    const std::string path = MakeLogFileName(JoinPath(directory, name));
    // The sink is added even if the file failed to open; it then drops its entries.
    Registry().AddSink(new FileSink(path, false));
}

bool InitializeFileLoggingAt(int folder, const std::string& name) {
    auto sink = std::make_unique<FileSink>(folder, MakeLogFileName(name), false);
    // Checked before logging is enabled: on failure no sink is registered and this one is
    // destroyed here.
    if (!sink->IsOpen()) return false;
    EnableLogging();
    Registry().AddSink(sink.release());
    return true;
}

std::string MakeLogFileName(const std::string& path) {
    const std::string stamp = IsoBasicTime(UtcMicroseconds());
    // Only a point in the last component starts an extension: a point in
    // a folder name must not move the file into another folder.
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = path.rfind('.');
    // "logs/main.log" becomes "logs/main-20140506T070809.log", while "a.b/main" has its point
    // before nameStart and gets the stamp at its end.
    if (dot == std::string::npos || dot < nameStart) return path + "-" + stamp;
    return path.substr(0, dot) + "-" + stamp + path.substr(dot);
}

void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& baseNames) {
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    RemoveOldLogFilesAt(folder, baseNames);
    ::close(folder);
}

void RemoveOldLogFilesAt(int folder, const std::vector<std::string>& baseNames) {
    const int64_t threshold = UtcMicroseconds() - kMaxAgeMicros;

    // A listing of its own, so the caller's descriptor keeps its place.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(listed >= 0 ? ::fdopendir(listed) : nullptr);
    // On success the DIR owns the descriptor and closes it; after a failed fdopendir it must still
    // be closed by hand.
    if (dir == nullptr) {
        if (listed >= 0) ::close(listed);
        return;
    }
    // Borrowed from dir, which stays open until return and so covers the unlinks at the end.
    const int dirFd = ::dirfd(dir.get());

    std::vector<LogFileRecord> removals;
    std::vector<std::vector<LogFileRecord>> groups(baseNames.size());
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const struct dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0) return;  // a listing that fails removes nothing
            break;
        }
        const std::string name = item->d_name;
        if (!EndsWithNoCase(name, ".log")) continue;
        // A file counts under the first base name it starts with: with "main" listed before
        // "mainloop", "mainloop-1.log" joins the group of "main".
        const auto base = std::find_if(baseNames.begin(), baseNames.end(),
                                       [&](const std::string& b) { return StartsWithNoCase(name, b); });
        if (base == baseNames.end()) continue;

        // Links, folders and other special entries are not log files.
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;

        const LogFileRecord record{static_cast<int64_t>(info.st_mtim.tv_sec), name};
        // Expired files go straight to the removals and use up none of the 15 places of their
        // group.
        if (record.mtimeSeconds * kMicrosPerSecond >= threshold) {
            groups[static_cast<size_t>(base - baseNames.begin())].push_back(record);
        } else {
            removals.push_back(record);
        }
    }

    for (auto& group : groups) {
        if (group.size() <= kKeepPerName) continue;
        std::sort(group.begin(), group.end(), [](const LogFileRecord& a, const LogFileRecord& b) {
            return a.mtimeSeconds != b.mtimeSeconds ? a.mtimeSeconds < b.mtimeSeconds : a.name < b.name;
        });
        // The group is sorted oldest first, so 18 files lose their first 3 and keep the newest 15.
        removals.insert(removals.end(), group.begin(), group.end() - static_cast<std::ptrdiff_t>(kKeepPerName));
    }

    for (const LogFileRecord& record : removals) {
        // Logged before the attempt, whose result is ignored, so the line does not prove that the
        // file is gone.
        HCY_LOG(MainSource(), LEVEL_DEBUG) << "Removing old/extra log file: " << record.name;
        // Relative to the opened folder, and unlink never follows a link.
        (void)::unlinkat(dirFd, record.name.c_str(), 0);
    }
}

}  // namespace log
}  // namespace hcy
