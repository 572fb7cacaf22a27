/*
 * Turns a failed assertion into one call of the current handler, guarded by a counter shared by
 * all threads. Both AssertionFailed overloads go through Call, which replaces a null message with
 * an empty one on the way. The default handler formats one line, writes it to standard error and
 * then to the log, and ends the process; a handler set in its place may return, and the asserting
 * code then runs on.
 */
#include "core/debug/assert_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/debug/debugger.h"
#include "core/debug/report_folder.h"
#include "core/file/program_paths.h"
#include "core/string/format.h"

namespace Valdrex {
namespace Debug {
namespace {

std::atomic<AssertHandler> g_handler{DefaultAssertHandler};
// Counts the calls inside Call at this moment, over all threads; only the one that raised it from
// 0 runs the handler.
std::atomic<int> g_handling{0};

// An assertion raised inside the handler finds the count at 1 and returns at once, which prevents
// endless recursion. A null handler turns assertions off.
void Call(const char* expression, const char* message, const char* file, int32_t line) {
    if (g_handling.fetch_add(1) == 0) {
        if (AssertHandler handler = g_handler.load()) handler(expression, message, file, line);
    }
    g_handling.fetch_sub(1);
}

}  // namespace

void SetAssertHandler(AssertHandler handler) {
    g_handler.store(handler);
}

void AssertionFailed(const char* expression, const char* file, int32_t line) {
    Call(expression, "", file, line);
}

void AssertionFailed(const char* expression, const char* message, const char* file, int32_t line) {
    Call(expression, message != nullptr ? message : "", file, line);
}

void FormatAssertLine(const char* expression, const char* message, const char* file, int32_t line, int64_t utcSeconds,
                      char* out, size_t size) {
    char shortened[512];
    size_t n = 0;
    // Backslashes become slashes before the prefix lookup. A path over 511 characters loses its
    // end, and a null one becomes empty.
    for (const char* c = file != nullptr ? file : ""; *c != '\0' && n + 1 < sizeof shortened; ++c)
        shortened[n++] = *c == '\\' ? '/' : *c;
    shortened[n] = '\0';
    const time_t seconds = static_cast<time_t>(utcSeconds);
    tm parts{};
    ::gmtime_r(&seconds, &parts);
    // tm counts years from 1900 and months from 0. Text that does not fit in `size` is cut, and
    // the closing newline goes with it.
    std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  File::SkipRegisteredPrefix(shortened), line, expression != nullptr ? expression : "",
                  message != nullptr ? message : "");
}

void DefaultAssertHandler(const char* expression, const char* message, const char* file, int32_t line) {
    char text[2048];
    FormatAssertLine(expression, message, file, line, static_cast<int64_t>(::time(nullptr)), text, sizeof text);
    // Standard error comes first, so the line is out even if no log can be opened.
    std::fputs(text, stderr);
    char folder[1024];
    if (App::GetProgramDirectory(folder, sizeof folder)) {
        std::string holder(folder);
        // Slashes only and none at the end, except that a lone "/" stays.
        for (char& c : holder)
            if (c == '\\') c = '/';
        while (holder.size() > 1 && holder.back() == '/') holder.pop_back();
        // Only a folder no other user controls, else the user's cache; and
        // only our own log is appended to, never a file planted for us.
        const ReportFolders places = ChooseReportFolders(holder);
        char errors[1024];
        const int dir = OpenAnyReportFolder(places, errors, sizeof errors);
        char path[1024];
        const int fd = dir >= 0 ? OpenReportLogForAppend(dir, errors, "Assert.log", path, sizeof path) : -1;
        if (fd >= 0) {
            const ssize_t written = ::write(fd, text, std::strlen(text));
            (void)written;
            ::close(fd);
        }
        if (dir >= 0) ::close(dir);
        // Both base descriptors are closed here, whichever folder was opened; a negative one was
        // never open.
        if (places.preferred.baseFd >= 0) ::close(places.preferred.baseFd);
        if (places.fallback.baseFd >= 0) ::close(places.fallback.baseFd);
    }
    Debugger();
    std::abort();
}

void Fatal(const char* text) {
    if (text != nullptr) std::fputs(text, stderr);
    Debugger();
    std::abort();
}

void FormatAndCall(void (*function)(const char* text), const char* format, ...) {
    if (function == nullptr || format == nullptr) return;
    char text[4096];
    va_list args;
    va_start(args, format);
    // Longer text is cut to the buffer, which lives only until `function` returns.
    String::VPrintf(text, sizeof text, format, args);  // the core printf: "%I64" as "%ll"
    va_end(args);
    function(text);
}

}  // namespace Debug
}  // namespace Valdrex
