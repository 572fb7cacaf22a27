// Crash tests run the crash in a forked child: the child points the program
// at a fake application bundle in a temporary folder, installs the crash
// reporter with a stand-in error reporter beside it and crashes on purpose;
// the parent waits (bounded), then reads the report from the "Errors"
// folder and what the stand-in recorded.
//
// Under CI the tests run as root, and the reporter is never started with
// root's rights: the child then acts for an invoking user (PKEXEC_UID of
// "nobody", 65534), whom the reporter is started as, and the stand-in's
// record file is handed to that user beforehand.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/report/crash_reporter.h"
#include "platform/bundle.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace crashtest {

constexpr uid_t kNobody = 65534;

// One block of a parsed report: a named block, or raw text (empty name).
struct ReportPart {
    std::string name;
    std::string value;
};

// Splits "<name:>\r\nvalue\r\n<:name>\r\n\r\n" blocks and the raw text between them.
inline std::vector<ReportPart> ParseReport(const std::string& text) {
    std::vector<ReportPart> parts;
    size_t at = 0;
    while (at < text.size()) {
        // A block starts with "<", a name without line ends or "<", and ":>\r\n".
        size_t open = at, close = std::string::npos;
        for (open = text.find('<', at); open != std::string::npos; open = text.find('<', open + 1)) {
            const size_t stop = text.find_first_of("\n<:", open + 1);
            if (stop != std::string::npos && text.compare(stop, 4, ":>\r\n") == 0) {
                close = stop;
                break;
            }
        }
        if (open == std::string::npos) {
            parts.push_back({"", text.substr(at)});
            break;
        }
        if (open > at) parts.push_back({"", text.substr(at, open - at)});
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string trailer = "\r\n<:" + name + ">\r\n\r\n";
        const size_t valueStart = close + 4;
        const size_t end = text.find(trailer, valueStart);
        if (end == std::string::npos) {
            parts.push_back({name, text.substr(valueStart)});  // cut short
            break;
        }
        parts.push_back({name, text.substr(valueStart, end - valueStart)});
        at = end + trailer.size();
    }
    return parts;
}

inline const ReportPart* FindBlock(const std::vector<ReportPart>& parts, const std::string& name) {
    for (const ReportPart& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// Changes its stack all the time, so that the main thread never looks hung.
inline __attribute__((noinline)) void Busy(int depth) {
    if (depth > 0) {
        Busy(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    timespec t{0, 100000};
    ::nanosleep(&t, nullptr);
}

[[noreturn]] inline void StayBusy() {
    for (int i = 0;; i = (i + 1) % 8) Busy(i);
}

struct CrashRun {
    int status = -1;           // waitpid status
    bool finished = false;     // the child ended within the bound
    std::string reportPath;    // the one report in "Errors"; empty when none
    std::string report;
    mode_t reportMode = 0;
    uid_t reportOwner = static_cast<uid_t>(-1);
    std::vector<Standins::RecordedRun> reporterRuns;
};

// The product's fields as the bootstrapper fills them.
inline void FillLikeTheBootstrapper(Valdrex::Debug::CrashReportInfo* info) {
    info->projectId = 127;
    info->application = "Cardhaven Setup";
    info->buildNumber = "Bootstrapper 1.10.2.2254";
    info->module = "Bootstrapper";
    info->priority = -1;
    info->platform = 2;
}

class CrashChildTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(HCY_TEST_UNDER_TSAN)
        GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked copy of a threaded process";
#endif
        ::chmod(dir.path().c_str(), 0755);
        Standins::BundleSpec spec;
        spec.name = "Valdrex Error";
        spec.identifier = "com.valdrex.error";
        reporter = Standins::MakeBundle(dir.path(), spec);
        if (::geteuid() == 0) {
            // The reporter runs as "nobody": it must run, read its configuration and record.
            ::chmod(reporter.executable.c_str(), 0755);
            ::chmod((reporter.path + "/Contents/Resources/standin.conf").c_str(), 0644);
            ResetReporterRecord();
        }
        program = dir.At("Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup");
        errors = dir.At("Errors");
    }

    void ResetReporterRecord() {
        std::error_code ec;
        std::filesystem::remove(reporter.recordFile, ec);
        if (::geteuid() != 0) return;
        std::ofstream(reporter.recordFile).flush();
        if (::chown(reporter.recordFile.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown record file";
    }

    // In the child: act as the program in the fake bundle, with the
    // reporter registered, but not installed yet.
    void PrepareChild() {
        if (::geteuid() == 0) ::setenv("PKEXEC_UID", "65534", 1);
        Platform::OverrideExecutablePath(program);
        Valdrex::Debug::CrashReporter::Instance().SetReporterPath(reporter.path);
    }

    static void InstallReporter() {
        Valdrex::Debug::CrashReporter::Instance().Install(FillLikeTheBootstrapper);
    }

    // Runs `child` in a forked child (which should not return) and
    // `parent` with its pid meanwhile; waits up to 30 s for the child and,
    // when `expectReporter`, up to 10 s more for the reporter's record.
    CrashRun Run(const std::function<void()>& child, const std::function<void(pid_t)>& parent = {},
                 bool expectReporter = true) {
        return RunIn(errors, child, parent, expectReporter);
    }

    // Run, with the report looked for in `folder`.
    CrashRun RunIn(const std::string& folder, const std::function<void()>& child,
                   const std::function<void(pid_t)>& parent = {}, bool expectReporter = true) {
        CrashRun run;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            PrepareChild();
            child();
            ::_exit(99);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return run;
        }
        if (parent) parent(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &run.status, WNOHANG) == pid) {
                run.finished = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!run.finished) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
        }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            run.reportPath = entry.path().string();
            std::ifstream in(run.reportPath, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            run.report = text.str();
            struct stat st;
            if (::lstat(run.reportPath.c_str(), &st) == 0) {
                run.reportMode = st.st_mode & 07777;
                run.reportOwner = st.st_uid;
            }
        }
        const auto reporterDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectReporter ? 10 : 0);
        do {
            run.reporterRuns = reporter.Runs();
            if (!run.reporterRuns.empty() || !expectReporter) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < reporterDeadline);
        return run;
    }

    Testing::TempDir dir;
    Standins::Bundle reporter;
    std::string program;
    std::string errors;
};

}  // namespace crashtest
