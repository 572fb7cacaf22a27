/*
 * Turns an error into a filled record, offers it to hooks and report writers, and ends the
 * process. ReportError claims the static record and passes it to DispatchError, which can also be
 * called directly with another record, so each of the two has its own atomic flag. The fill steps
 * build on one another: the title goes into the short text and the short text into the critical
 * text, with a hook before each step that can change its input. Control returns to the caller just
 * when a flag is already taken, the record is null or the pre-hook answers true.
 */
#include "core/debug/error_dispatch.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <cerrno>

#include "core/file/program_paths.h"
#include "platform/bundle.h"
#include "platform/local_time.h"

namespace Valdrex {
namespace Debug {
namespace {

struct WriterEntry {
    ReportWriter writer;
    ReportCondition condition;
};

// The array size, the limit in AddReportWriter and the clamp in DispatchError are the same 15 and
// must change together.
WriterEntry g_writers[15];
std::atomic<int> g_writerCount{0};
std::atomic<bool> g_recordClaimed{false};
std::atomic<bool> g_dispatching{false};
std::atomic<PreHook> g_preHook{nullptr};
std::atomic<Hook> g_hooks[3];
ErrorRecord g_record;

int Always(const ErrorRecord*) { return 1; }

// Cuts text that does not fit and terminates the result; null text gives an empty string. With
// size 4, "abcdef" becomes "abc".
void Copy(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
    out[i] = '\0';
}

}  // namespace

const char* ErrorCodeName(uint32_t code) {
    switch (code) {
        case kAssertionFailureCode: return "Assertion Failure";
        case kFatalExceptionCode: return "Fatal Exception";
        default: return "Unknown Error";
    }
}

bool AddReportWriter(ReportWriter writer, ReportCondition condition) {
    if (writer == nullptr) return false;
    // fetch_add gives each caller its own slot number; a refused caller takes its count back.
    const int slot = g_writerCount.fetch_add(1);
    if (slot >= 15) {
        g_writerCount.fetch_sub(1);
        return false;
    }
    g_writers[slot] = WriterEntry{writer, condition != nullptr ? condition : Always};
    return true;
}

bool AddReportWriter(ReportWriter writer) {
    return AddReportWriter(writer, Always);
}

void SetErrorHooks(PreHook pre, Hook first, Hook second, Hook third) {
    g_preHook.store(pre);
    g_hooks[0].store(first);
    g_hooks[1].store(second);
    g_hooks[2].store(third);
}

void ResetErrorDispatchForTests() {
    g_writerCount.store(0);
    SetErrorHooks(nullptr, nullptr, nullptr, nullptr);
    g_recordClaimed.store(false);
    g_dispatching.store(false);
}

bool ReportError(uint32_t code, const char* where, int32_t line, const char* what, int32_t exitCode,
                 const RegisterRecord* registers) {
    // The flag is cleared after DispatchError returns, so an error raised by a hook or writer
    // during this report gets false here and cannot overwrite the record in use.
    if (g_recordClaimed.exchange(true)) return false;
    // The reset below also empties the title, which FillPathsAndTitle relies on to know that it
    // must make one.
    ErrorRecord* record = &g_record;
    *record = ErrorRecord{};
    record->code = code;
    // where, what and registers are kept as pointers, so they must stay valid until the dispatch
    // is over.
    record->where = where;
    record->line = line;
    record->what = what;
    record->exitCode = exitCode;
    record->registers = registers;
    const bool dispatched = DispatchError(record);
    g_recordClaimed.store(false);
    return dispatched;
}

namespace {

// Steps 3 to 6 of a dispatch: paths, time stamp, errors folder, title.
void FillPathsAndTitle(ErrorRecord* record) {
    const std::string bundle = Platform::MainBundlePath();
    Copy(record->programPath, sizeof record->programPath, bundle.c_str());
    char folder[1024] = {};
    if (App::GetProgramDirectory(folder, sizeof folder)) {
        const size_t n = std::strlen(folder);
        // The trailing slash goes because "/Errors" is appended later; a lone "/" is kept.
        if (n > 1 && folder[n - 1] == '/') folder[n - 1] = '\0';
    }
    Copy(record->programFolder, sizeof record->programFolder, folder);
    const char* slash = std::strrchr(record->programPath, '/');
    Copy(record->programName, sizeof record->programName, slash != nullptr ? slash + 1 : record->programPath);

    const time_t now = ::time(nullptr);
    // The offset is added first and the sum is then split up as if it were UTC, which yields local
    // time: 12:00 UTC with an offset of 7200 prints as 14.00.00.
    const time_t local = now + static_cast<time_t>(Platform::LocalUtcOffsetSeconds(now));
    tm parts{};
    ::gmtime_r(&local, &parts);
    std::snprintf(record->timeStamp, sizeof record->timeStamp, "%04d-%02d-%02d %02d.%02d.%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);

    // A missing errors folder falls back to the program folder.
    Copy(record->errorsFolder, sizeof record->errorsFolder, (std::string(record->programFolder) + "/Errors").c_str());
    // EEXIST counts as success, so a folder left by an earlier run is used again.
    if (::mkdir(record->errorsFolder, 0777) != 0 && errno != EEXIST)
        Copy(record->errorsFolder, sizeof record->errorsFolder, record->programFolder);

    // A title set by the first hook is kept. Otherwise code 0x13370001 gives "ERROR #1
    // (0x13370001) Fatal Exception", its low 16 bits being 1.
    if (record->title[0] == '\0')
        std::snprintf(record->title, sizeof record->title, "ERROR #%u (0x%08x) %s", record->code & 0xFFFF, record->code,
                      ErrorCodeName(record->code));
}

void FillShortText(ErrorRecord* record) {
    char lineText[32] = "";
    if (record->line > 0) std::snprintf(lineText, sizeof lineText, "(%u)", static_cast<unsigned>(record->line));
    const std::string shortText = std::string(record->where != nullptr ? record->where : "").substr(0, 127) + lineText +
                                  " : error " + std::to_string(record->code & 0xFFFF) + ": " + record->title;
    Copy(record->shortText, sizeof record->shortText, shortText.c_str());
}

void FillCriticalText(ErrorRecord* record) {

    const char* where = record->where != nullptr ? record->where : "";
    const char* what = record->what != nullptr ? record->what : "";
    std::string text = std::string("This application has encountered a critical error:\n\n") + record->shortText +
                       "\nProgram:\t" + record->programPath + "\n";
    if (record->code == kAssertionFailureCode)
        text += std::string("File:\t") + where + "\nLine:\t" + std::to_string(record->line) + "\nExpression:\t" + what + "\n";
    else
        text += std::string("Exception:\t") + where + "\n\n" + what + "\n\n";
    char thread[32];
    // Pads to at least eight digits: thread 4660 prints as 0x00001234, and a record without
    // registers as 0x00000000.
    std::snprintf(thread, sizeof thread, "0x%08llx",
                  static_cast<unsigned long long>(record->registers != nullptr ? record->registers->thread : 0));
    text += std::string("Crashed Thread:\t") + thread + "\n";
    Copy(record->criticalText, sizeof record->criticalText, text.c_str());
}

}  // namespace

// Runs the fill steps without hooks or writers and returns, though it still creates the errors
// folder on disk.
void FillErrorTexts(ErrorRecord* record) {
    FillPathsAndTitle(record);
    FillShortText(record);
    FillCriticalText(record);
}

bool DispatchError(ErrorRecord* record) {
    // The null test comes first because the exchange sets the flag while testing it; a null record
    // would otherwise block later dispatches.
    if (record == nullptr || g_dispatching.exchange(true)) return false;
    if (PreHook pre = g_preHook.load(); pre != nullptr && pre(record)) {
        g_dispatching.store(false);
        return true;
    }
    if (Hook h = g_hooks[0].load()) h(record);
    FillPathsAndTitle(record);
    // The later hooks may still change what the texts are made of.
    if (Hook h = g_hooks[1].load()) h(record);
    FillShortText(record);
    if (Hook h = g_hooks[2].load()) h(record);
    FillCriticalText(record);
    // A refused registration lifts the counter above 15 for a moment, hence the clamp. A writer
    // runs just when its condition returns exactly 1; other non-zero answers skip it.
    const int count = g_writerCount.load() < 15 ? g_writerCount.load() : 15;
    for (int i = 0; i < count; ++i)
        if (g_writers[i].condition(record) == 1) g_writers[i].writer(record);
    ::_exit(record->exitCode);
}

}  // namespace Debug
}  // namespace Valdrex
