/*
 * Creates a crash report file under a time-stamped name and writes text and named blocks to it.
 * The stamp is made once and shared by the whole process through g_stamp and its state flag. Open
 * must succeed before anything can be written; each write then gathers its parts and goes through
 * WriteAll, which returns false when no file is open or the system call fails.
 */
#include "diagnostics/report/crash_report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/debug/report_folder.h"
#include "diagnostics/stack/fixed_text.h"

namespace Valdrex {
namespace Debug {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    // Shifts the origin to 0000-03-01. With years starting in March, the leap day is the last day
    // of a year and needs no special case. Day 0 becomes 719468, which is era 4, day 135080 of the
    // era, year 369 of it and day 306 of that year, and so 1970-01-01.
    days += 719468;
    // An era is 400 years or 146097 days. The adjustment rounds negative days down, so that the
    // day of the era is never negative.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: 0 is March, 10 is January. January and February belong to the next
    // civil year, hence the 1 added to the year below.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// The report time stamp of the process and whether it was made.
enum : int { STAMP_NONE = 0, STAMP_MAKING, STAMP_MADE };
// Nineteen characters of "YYYY-MM-DD HH.MM.SS" and the terminator.
char g_stamp[20];
std::atomic<int> g_stampState{STAMP_NONE};

void CopyOut(const FixedTextBase& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.c_str(), n);
    out[n] = '\0';
}

}  // namespace

void FormatReportTimeStamp(int64_t localSeconds, char* out, size_t size) {
    int64_t days = localSeconds / 86400;
    int64_t rest = localSeconds % 86400;
    // Division truncates toward zero, so a time before 1970 borrows a day: -1 becomes day -1 with
    // 86399 seconds left, 1969-12-31 23.59.59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    FixedText<32> text;
    text.AppendZeroPadded(static_cast<uint64_t>(year < 0 ? 0 : year), 4).Append("-");
    text.AppendZeroPadded(month, 2).Append("-").AppendZeroPadded(day, 2).Append(" ");
    text.AppendZeroPadded(static_cast<uint64_t>(rest / 3600), 2).Append(".");
    text.AppendZeroPadded(static_cast<uint64_t>(rest / 60 % 60), 2).Append(".");
    text.AppendZeroPadded(static_cast<uint64_t>(rest % 60), 2);
    CopyOut(text, out, size);
}

const char* GetReportTimeStamp(int64_t utcOffsetSeconds) {
    int expected = STAMP_NONE;
    // Only one caller wins this exchange and writes g_stamp; the offset given by later callers has
    // no effect.
    if (g_stampState.compare_exchange_strong(expected, STAMP_MAKING, std::memory_order_acq_rel)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        FormatReportTimeStamp(static_cast<int64_t>(now.tv_sec) + utcOffsetSeconds, g_stamp, sizeof g_stamp);
        // The release store pairs with the acquire load below, so a caller that sees STAMP_MADE
        // also sees the finished text.
        g_stampState.store(STAMP_MADE, std::memory_order_release);
    }
    // Another thread is making it: a few instructions away, unless that
    // thread is held for good, which a bounded wait survives.
    for (int spins = 0; g_stampState.load(std::memory_order_acquire) != STAMP_MADE && spins < 1000000; ++spins) {
    }
    return g_stamp;
}

void ResetReportTimeStampForTests() { g_stampState.store(STAMP_NONE, std::memory_order_release); }

void MakeReportFileName(const char* folderAndName, const char* stamp, char* out, size_t size) {
    FixedText<1024> text;
    const char* slash = std::strrchr(folderAndName, '/');
    // The length includes the slash. Without one, the stamp comes first: "Crash.txt" becomes
    // "<stamp> Crash.txt".
    if (slash != nullptr) text.Append(folderAndName, static_cast<size_t>(slash - folderAndName + 1));
    text.Append(stamp).Append(" ").Append(slash != nullptr ? slash + 1 : folderAndName);
    CopyOut(text, out, size);
}

bool CrashReportFile::Open(const ReportFolders& places, const char* stamp) {
    // Reopening drops the earlier file first, so its descriptor is not leaked.
    Close();
    if (stamp == nullptr) return false;
    char folderPath[1024];
    const int folder = OpenAnyReportFolder(places, folderPath, sizeof folderPath);
    if (folder < 0) return false;
    FixedText<256> stem;
    stem.Append(stamp).Append(" Crash");
    // Stem and extension are passed apart so that a number can go between them when the name is
    // taken.
    m_fd = CreateReportFile(folder, folderPath, stem.c_str(), ".txt", m_path, sizeof m_path);
    ::close(folder);
    return m_fd >= 0;
}

void CrashReportFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CrashReportFile::WriteAll(const iovec* parts, int count) {
    if (m_fd < 0) return false;
    // A copy, because a partial write moves the base and length of a part. Callers pass at most
    // seven parts, which fit; empty ones are dropped, so a null value of length 0 is fine.
    iovec local[8];
    int n = 0;
    for (int i = 0; i < count && n < 8; ++i)
        if (parts[i].iov_len > 0) local[n++] = parts[i];
    int at = 0;
    while (at < n) {
        const ssize_t written = ::writev(m_fd, &local[at], n - at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Skips the parts written in full, then advances into the one cut short. If 3 bytes of
        // parts sized 1, 4 and 4 went out, the next writev starts 2 bytes into the second part.
        size_t left = static_cast<size_t>(written);
        while (at < n && left >= local[at].iov_len) left -= local[at++].iov_len;
        if (at < n) {
            local[at].iov_base = static_cast<char*>(local[at].iov_base) + left;
            local[at].iov_len -= left;
        }
    }
    return true;
}

bool CrashReportFile::WriteField(const char* name, const char* value, size_t length) {
    const size_t nameLength = std::strlen(name);
    const iovec parts[] = {
        {const_cast<char*>("<"), 1},
        {const_cast<char*>(name), nameLength},
        {const_cast<char*>(":>\r\n"), 4},
        {const_cast<char*>(value), length},
        {const_cast<char*>("\r\n<:"), 4},
        {const_cast<char*>(name), nameLength},
        {const_cast<char*>(">\r\n\r\n"), 5},
    };
    return WriteAll(parts, 7);
}

bool CrashReportFile::WriteField(const char* name, const char* value) {
    // A null value gives a block with an empty body.
    return WriteField(name, value, value != nullptr ? std::strlen(value) : 0);
}

bool CrashReportFile::WriteText(const char* text, size_t length) {
    const iovec part{const_cast<char*>(text), length};
    // Empty text makes no system call and only reports whether the file is open.
    return length == 0 ? m_fd >= 0 : WriteAll(&part, 1);
}

bool CrashReportFile::WriteText(const char* text) {
    return WriteText(text, text != nullptr ? std::strlen(text) : 0);
}

}  // namespace Debug
}  // namespace Valdrex
