// The crash reporter: the crash handler's callback in this system. On a
// crash it writes a report into the "Errors" folder beside the program's
// bundle (when that folder can be trusted, else into the user's cache:
// core/debug/report_folder.h), starts the error-reporter application with the report's path and
// "-simple", and ends the process with exit code 1.
//
// Registration calls may come from several threads; the crash itself reads
// only the prepared record, published atomically.
// Everything the crash needs is prepared before it, by SetReporterPath and
// Install on ordinary threads: the product's fields (the fill function runs
// at installation, so that nothing is read from disk while crashing), the
// folder, the time zone and the reporter's executable and arguments. The
// reporter is started only from a bundle owned by root or by the user this
// run acts for, that no other user may change, and never with root's
// rights: an elevated run starts it as the invoking user, with the ids and
// environment every program started for that user gets
// (Platform::PreparedLaunch, prepared before the crash), or not at all when
// that user is unknown.
//
// Report blocks, in order (skipped ones count as written):
//   Vigilor.ProjectId (not -1), Application, Vigilor.Module,
//   Vigilor.BuildNumber (these three when not empty), Vigilor.Platform,
//   Vigilor.IssueType (issue type 0), Vigilor.Priority, Vigilor.Language
//   (not empty), Vigilor.HashBlock ("Mac", kind, description, 80 "=", the
//   stack of the thread of interest), Vigilor.Summary, Vigilor.Assertion,
//   then raw: every thread's stack, "\n", Vigilor.DebugModules, and the
//   registers of the thread of interest.
//
// A report that is not written within its time limit (5 s) is ended where
// it stands: the block being built is written as far as it got, the
// reporter is started and the process ends with exit code 1.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/crash/crash_info.h"
#include "diagnostics/report/crash_report_info.h"

namespace Valdrex {
namespace Debug {

// Whether the reporter in `bundle` may be started by this run: the bundle
// and its executable pass the trusted-path rule (platform/trusted_path.h)
// for the user this run acts for, and a run with root's rights knows the
// user to start it as. The resolved executable goes into `executable`.
bool IsTrustedReporterBundle(const std::string& bundle, std::string* executable = nullptr);

class CrashReporter {
public:
    // The one reporter, made on first use and never destroyed.
    static CrashReporter& Instance();

    // Stores the error-reporter bundle's path when it names an existing
    // directory; false and no change otherwise.
    bool SetReporterPath(const std::string& path);
    std::string GetReporterPath() const;
    void AddAttachment(const std::string& path);

    // Stores the fill function, prepares the report and installs the crash
    // handler with OnCrash; true.
    bool Install(CrashReportFill fill);

    // Whether the prepared reporter may be started (a trusted bundle with
    // an executable, and a user to run it as); for tests and logs.
    bool CanLaunchReporter() const;

    // The report's time limit in milliseconds (0: none); for tests.
    static void SetTimeLimit(uint32_t milliseconds);

    // Writes the report and starts the reporter; ends the process.
    [[noreturn]] static int OnCrash(const CrashInfo* info);

    // The report's record (valid until the next report), or null when the
    // report could not be written to its end.
    const CrashReportInfo* WriteReport(const CrashInfo* info);
    bool LaunchReporter(const CrashReportInfo* info);

    // The path of the last report written; empty before one.
    const char* LastReportPath() const;

    // Where reports go when that folder can be trusted: the folder that
    // holds the main bundle, joined with "Errors" (chosen before the crash,
    // so only system calls remain).
    std::string ErrorsFolder() const;

private:
    CrashReporter() = default;
    void Prepare();

    mutable std::mutex m_mutex;  // registration runs on the main and the Bootstrapper thread
    std::string m_reporterPath;
    std::vector<std::string> m_attachments;
    CrashReportFill m_fill = nullptr;
};

}  // namespace Debug
}  // namespace Valdrex
