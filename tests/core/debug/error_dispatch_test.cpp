/*
 * Drives error reporting from a reported error, a failed assertion or a real write fault down to
 * the text left on disk. Those paths end their process, so most of them run in a forked child, and
 * the parent then judges the wait status and reads the files the child wrote. Nothing a child
 * changes in memory comes back, so the globals for the output file and bundle path are set before
 * the fork and the results travel through the test folder. Tests that install hooks, handlers or
 * providers in the test process itself put them back, because later tests and their children would
 * inherit them.
 */
#include "core/debug/error_dispatch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/debug/assert_handler.h"
#include "core/debug/fault_handler.h"
#include "core/debug/process_helpers.h"
#include "core/debug/project_registration.h"
#include "core/debug/vigilor_report.h"
#include "core/file/program_paths.h"
#include "platform/folders.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Valdrex::Debug;

std::string g_out;
// The path provider receives only a buffer and its size, so the path has to reach it through a
// global. The bundle itself is not created here; what counts is its parent folder, where "Errors"
// is expected.
std::string g_bundle;

// The temporary stream is closed at the end of the statement, so the texts are on disk before the
// process is ended without unwinding. The critical text goes last because it spans several lines.
void RecordTexts(ErrorRecord* record) {
    std::ofstream(g_out) << record->title << "\n" << record->shortText << "\n" << record->criticalText;
}

bool BundlePath(char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "%s", g_bundle.c_str());
    return true;
}

// Runs `body` in a forked child; its wait status.
template <typename Body>
int InChild(Body body) {
    // The child gets a copy of whatever is still buffered and would print it a second time if it
    // ended by a path that flushes stdio.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The body is expected to end the process. Exit code 99 tells the parent that it returned
        // instead, and leaving by _exit keeps the child from running the remaining tests.
        body();
        ::_exit(99);
    }
    // If waitpid failed, this 0 would decode as a normal exit with code 0, which no caller here
    // expects, so the test would still fail.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ErrorDispatch, RecordsGetTheirTextsThenEndTheProcess) {
    Testing::TempDir dir;
    g_out = dir.At("texts.txt");
    g_bundle = dir.At("Cardhaven Setup.app");
    struct Case {
        uint32_t code;
        const char* where;
        int line;
        int exitCode;
        const char* title;
        const char* shortText;
        const char* detail;
    };
    const Case cases[] = {
        {kAssertionFailureCode, "a.cpp", 12, 7, "ERROR #2 (0x13370002) Assertion Failure",
         "a.cpp(12) : error 2: ERROR #2 (0x13370002) Assertion Failure", "File:\ta.cpp\nLine:\t12\nExpression:\tx > 0\n"},
        {kFatalExceptionCode, "short exception", -1, 1, "ERROR #1 (0x13370001) Fatal Exception",
         "short exception : error 1: ERROR #1 (0x13370001) Fatal Exception", "Exception:\tshort exception\n\nx > 0\n\n"},
    };
    for (const Case& c : cases) {
        const int status = InChild([&] {
            Valdrex::App::SetBundlePathProvider(BundlePath);
            AddReportWriter(RecordTexts);
            ReportError(c.code, c.where, c.line, "x > 0", c.exitCode);
        });
        ASSERT_TRUE(WIFEXITED(status)) << c.title;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        const std::string texts = Testing::TempDir::Read(g_out);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the title and short text must be the first two lines.
        EXPECT_EQ(texts.rfind(std::string(c.title) + "\n" + c.shortText + "\n", 0), 0u) << texts;
        EXPECT_NE(texts.find("This application has encountered a critical error:\n\n"), std::string::npos);
        EXPECT_NE(texts.find(c.detail), std::string::npos) << texts;
        // These records name no faulting thread, so the id is zero. The fault test further down
        // expects the opposite.
        EXPECT_NE(texts.find("Crashed Thread:\t0x00000000\n"), std::string::npos);
    }
}

// What each hook saw filled when it ran: title, short text, critical text.
void SeenBy(const char* hook, const ErrorRecord* record) {
    // Each call opens the file again, so it must append; the order of the lines is then the order
    // of the calls. A text counts as filled once its first character is not the terminator.
    std::ofstream(g_out, std::ios::app) << hook << (record->title[0] != '\0' ? " title" : "")
                                        << (record->shortText[0] != '\0' ? " short" : "")
                                        << (record->criticalText[0] != '\0' ? " critical" : "") << "\n";
}

// Pins the order hook, title, hook, short text, hook, critical text, writers. The second hook, for
// example, sees the title but no short text yet, and a writer sees all three. The null pre-hook is
// skipped.
TEST(ErrorDispatch, HooksRunBetweenTheTexts) {
    Testing::TempDir dir;
    g_out = dir.At("hooks.txt");
    g_bundle = dir.At("Cardhaven Setup.app");
    const int status = InChild([] {
        Valdrex::App::SetBundlePathProvider(BundlePath);
        SetErrorHooks(
            nullptr, [](ErrorRecord* r) { SeenBy("first", r); }, [](ErrorRecord* r) { SeenBy("second", r); },
            [](ErrorRecord* r) { SeenBy("third", r); });
        AddReportWriter([](ErrorRecord* r) { SeenBy("writer", r); });
        ReportError(kFatalExceptionCode, "short exception", -1, "x", 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Testing::TempDir::Read(g_out),
              "first\nsecond title\nthird title short\nwriter title short critical\n");
}

// Runs in the test process itself: with a pre-hook that returns true, ReportError returns true
// instead of exiting. If that broke, the whole test program would end here with code 1.
TEST(ErrorDispatch, PreHookWritersAndTheirLimit) {
    ResetErrorDispatchForTests();
    SetErrorHooks([](ErrorRecord*) { return true; }, nullptr, nullptr, nullptr);
    EXPECT_TRUE(ReportError(kFatalExceptionCode, "x", 1, "y", 1));  // the pre-hook ends it: no exit
    int accepted = 0;
    // The reset above makes the count independent of earlier tests. Of 16 writers 15 are accepted,
    // and the refusal shows as a false result.
    for (int i = 0; i < 16; ++i) accepted += AddReportWriter([](ErrorRecord*) {}) ? 1 : 0;
    EXPECT_EQ(accepted, 15);
    ResetErrorDispatchForTests();
}

TEST(ProjectRegistration, BuildAndReporter) {
    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    Valdrex::App::SetBundlePathProvider(BundlePath);
    RegisterProject("Cardhaven", 1234, ComputeProjectId(15, 0));
    // The build reported is three below the number registered, and the project text further down
    // must carry the same 1231.
    EXPECT_EQ(GetProjectRegistration().build, 1231);
    EXPECT_EQ(GetProjectRegistration().projectId, 19150011);
    EXPECT_STREQ(GetProjectRegistration().configuration, "Release");
    // The test folder holds no reporter program, and that is expressed as an empty string, not a
    // null pointer.
    EXPECT_STREQ(GetProjectRegistration().reporterExecutable, "");
    ASSERT_NE(GetProjectTextFunction(), nullptr);
    char project[256];
    GetProjectTextFunction()(project, sizeof project);
    EXPECT_STREQ(project, "Project: 19150011\nBuild: 1231\nProject Name: Cardhaven\n\n");
    UninstallFaultHandler();  // the registration installed it in this process
    SetProjectTextFunction(nullptr);
    Valdrex::App::SetBundlePathProvider(nullptr);
    ResetErrorDispatchForTests();

    EXPECT_TRUE(StartProgram("/bin/true", "x"));
    // A program that cannot be started must be reported to the caller, not merely leave behind a
    // child that dies.
    EXPECT_FALSE(StartProgram(dir.At("missing").c_str(), "x"));
    // Started as every program is: nothing of ours but the standard streams.
    const int ours = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(ours, 0);
    const std::string told = dir.At("told");
    // The script checks whether our descriptor number is open in its own process. It writes its
    // answer under another name and renames it, so the polling loop below cannot read a
    // half-written line.
    const std::string look = dir.Write("look", "#!/bin/sh\nif [ -e /proc/self/fd/" + std::to_string(ours) +
                                                   " ]; then echo leaked; else echo clean; fi > \"$1.new\"\n"
                                                   "mv \"$1.new\" \"$1\"\n",
                                       0755);
    EXPECT_TRUE(StartProgram(look.c_str(), told.c_str()));
    ::close(ours);
    std::string answer;
    // The started program runs on its own, so its answer is polled for: 3000 rounds of 10 ms,
    // about 30 seconds at most. If none comes, the empty string fails the comparison.
    for (int i = 0; i < 3000 && answer.empty(); ++i) {
        std::ifstream in(told);
        std::getline(in, answer);
        if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(answer, "clean");
    char found[1024];
    const char* names[] = {"A.app", "B.app"};
    // The buffer is passed in uninitialised and neither bundle exists, so the empty result has to
    // be written by the call.
    FindErrorReporter(found, sizeof found, names, 2, dir.path().c_str());
    EXPECT_STREQ(found, "");
}

TEST(AssertHandler, LinesHandlersAndTheAssertLog) {
    Valdrex::File::RegisterPathPrefix("", "/src/project/");
    char line[2048];
    // Backslashes become slashes before the registered prefix is removed, which leaves
    // "core/a.cpp". The time 1394215509 is 65109 seconds into its UTC day, that is 18:05:09, so
    // the line must not depend on the local time zone.
    FormatAssertLine("n > 0", "no items", "\\src\\project\\core\\a.cpp", 42, 1394215509, line, sizeof line);
    Valdrex::File::ClearPathPrefixes();
    EXPECT_STREQ(line, "2014/03/07 18:05:09  core/a.cpp(42) : Assertion failed: n > 0  \"no items\"\n");

    // Static so that the lambda can reach it without a capture, and set to 0 separately because it
    // keeps its value when the test is repeated in one process.
    static int calls;
    calls = 0;
    SetAssertHandler([](const char*, const char*, const char*, int32_t) {
        ++calls;
        AssertionFailed("nested", "x", 1);  // ignored while one is handled
    });
    AssertionFailed("a", "f.cpp", 1);
    EXPECT_EQ(calls, 1);
    // Must come before the fork below: the child inherits the handler, and with the counting one
    // it would return instead of aborting.
    SetAssertHandler(DefaultAssertHandler);

    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    const int status = InChild([] {
        Valdrex::App::SetBundlePathProvider(BundlePath);
        ::close(2);  // keep the test log clean
        AssertionFailed("x == 1", "it broke", "b.cpp", 7);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    const std::string log = Testing::TempDir::Read(dir.At("Errors/Assert.log"));
    // The match starts at the two spaces after the time stamp, since the time itself cannot be
    // foreseen.
    EXPECT_NE(log.find("  b.cpp(7) : Assertion failed: x == 1  \"it broke\"\n"), std::string::npos) << log;
}

// The program lies in a world-writable sticky folder, as /tmp is, and a
// second user has been there first.
TEST(AssertHandler, TheAssertLogIsNeverAFileAnotherUserLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char* name;
        bool ourErrors;        // "Errors" made by this run (root's, sticky)
        const char* planted;   // at "Errors/Assert.log": "file" (0666) or "fifo"
        const char* expected;  // the log written, relative to the test folder
    };
    // When the whole folder belongs to the other user, the log moves to the per-user cache folder.
    // When only the name is taken in a folder of ours, it stays there under the next name, "Assert
    // 2.log".
    const Case cases[] = {
        {"their Errors folder with a 0666 log", false, "file", "root/home/.cache/Halcyra/Errors/Assert.log"},
        {"a FIFO in our folder", true, "fifo", "shared/Errors/Assert 2.log"},
        {"a 0666 log in our folder", true, "file", "shared/Errors/Assert 2.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir dir;
        const std::string errors = Testing::MakeSharedErrorsFolder(dir.path(), c.ourErrors);
        ASSERT_FALSE(errors.empty());
        const std::string shared = dir.At("shared");
        const std::string log = errors + "/Assert.log";
        const bool ourErrors = c.ourErrors;
        const std::string kind = c.planted;
        const bool fifo = kind == "fifo";
        ASSERT_EQ(Testing::RunAsSecondUser([&] { return Testing::PlantInErrors(errors, ourErrors, kind, log); }),
                  Testing::ChildResult::Passed);

        g_bundle = shared + "/Cardhaven Setup.app";
        // Redirects the per-user folders into the test folder, so that the fallback log does not
        // land in the real home.
        Platform::SetFolderRootForTests(dir.At("root"));
        const int status = InChild([] {
            ::alarm(30);  // a report that waits on a FIFO ends here
            Valdrex::App::SetBundlePathProvider(BundlePath);
            ::close(2);
            AssertionFailed("x == 1", "it broke", "b.cpp", 7);
        });
        // Undone before the checks, because a failing ASSERT returns from the test and would leave
        // the redirection in force.
        Platform::SetFolderRootForTests("");
        // A child stuck on the FIFO is ended by SIGALRM, so it fails this check too.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        const std::string written = Testing::TempDir::Read(dir.At(c.expected));
        EXPECT_NE(written.find("  b.cpp(7) : Assertion failed: x == 1  \"it broke\"\n"), std::string::npos) << written;
        EXPECT_EQ(Testing::TempDir::Mode(dir.At(c.expected)), 0600u);
        struct stat st;
        // lstat looks at the entry itself and follows no link. The planted entry must still be
        // there, owned by the second user, and a planted file must still be empty.
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, Testing::kNobodyUid);
        if (!fifo) {
            EXPECT_EQ(st.st_size, 0) << "their file was written";
        }
    }
}

struct Lines : ILogWriter {
    std::string text;
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        char buffer[600];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        text += std::string(buffer) + "\n";
    }
};

TEST(VigilorReport, MemoryDumpLines) {
    alignas(16) unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>('A' + i % 26);
    bytes[3] = 0;
    Lines lines;
    DumpMemory(&lines, reinterpret_cast<uint64_t>(bytes), 20);
    char expect[256];
    // The zero byte prints as 00 in the hex part and as a dot in the text part. The width 8 is
    // only a minimum, so a longer address appears in full.
    std::snprintf(expect, sizeof expect,
                  "%08llX: 41 42 43 00  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  ABC.EFGHIJKLMNOP\n",
                  static_cast<unsigned long long>(reinterpret_cast<uint64_t>(bytes)));
    EXPECT_EQ(lines.text.rfind(expect, 0), 0u) << lines.text;
    EXPECT_EQ(std::count(lines.text.begin(), lines.text.end(), '\n'), 2);

    Lines unreadable;
    // Address 0x10 lies in the unmapped first page. The dump has to notice this without faulting
    // and give one message for the 32 bytes, not one per row.
    DumpMemory(&unreadable, 0x10, 32);
    EXPECT_EQ(unreadable.text, "00000010: <can't read from this address>\n");
}

// The volatile target keeps the store from being optimised away, and noinline keeps it in a
// function of its own.
__attribute__((noinline)) void WriteTo(volatile int* target) {
    *target = 1;
}

TEST(FaultHandler, AFaultBecomesAFatalExceptionReportAndExitCodeOne) {
    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    // A page that may not be written: the fault is the hardware's, not one
    // the sanitizers report first.
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The child inherits the mapping at the same address, so the parent can work out the address
    // its report must name.
    const int status = InChild([page] {
        Valdrex::App::SetBundlePathProvider(BundlePath);
        RegisterProject("Cardhaven", 1234, 127);
        WriteTo(static_cast<volatile int*>(page));
    });
    const uint64_t at = reinterpret_cast<uintptr_t>(page);
    ::munmap(page, 4096);
    char description[128];
    // The address is printed as two 32-bit halves, low half first: 0x123456789abc gives "56789abc
    // 00001234".
    std::snprintf(description, sizeof description, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE %8.8x %8.8x",
                  static_cast<unsigned>(at & 0xFFFFFFFFu), static_cast<unsigned>(at >> 32));
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string report, name;
    for (const auto& e : std::filesystem::directory_iterator(dir.At("Errors"))) {
        report = Testing::TempDir::Read(e.path());
        name = e.path().filename();
    }
    EXPECT_NE(name.find(" Error.txt"), std::string::npos) << name;
    EXPECT_NE(report.find(std::string("Exception:\tshort exception\r\n\r\n") + description + "\r\n"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("Crashed Thread:\t0x00000000"), std::string::npos) << "the faulting thread is named";

    struct Case {
        int signal, code;
        uintptr_t address;
        const char* text;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_ACCERR, 0x123456789abcull, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 56789abc 00001234"},
        {SIGBUS, BUS_ADRALN, 8, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000008 00000000"},
        {SIGILL, ILL_ILLOPC, 0, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {SIGFPE, FPE_INTDIV, 0, "EXC_ARITHMETIC EXC_I386_DIV"},
        {SIGFPE, FPE_INTOVF, 0, "EXC_ARITHMETIC EXC_I386_INTO"},
        {SIGTRAP, 0, 0, "UNKNOWN EXCEPTION"},
    };
    for (const Case& c : cases) {
        char text[256];
        // Called directly with made-up values, so no signal has to be raised. Only the memory
        // faults show an address, and a signal without a description of its own gets the general
        // text.
        DescribeFault(c.signal, c.code, reinterpret_cast<const void*>(c.address), text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ProcessHelpers, FoldersFilesAndBundleExecutables) {
    Testing::TempDir dir;
    const std::string folder = dir.At("Errors");
    EXPECT_TRUE(MakeFolder(folder.c_str()));
    EXPECT_TRUE(MakeFolder(folder.c_str())) << "an existing folder counts as made";
    const std::string file = dir.At("Errors/report.txt");
    EXPECT_FALSE(MakeFolder(nullptr));
    const int fd = OpenReadWrite(file.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    CloseDescriptor(fd);
    CloseDescriptor(-1);  // nothing
    EXPECT_FALSE(MakeFolder(file.c_str())) << "a file is no folder";
    const int again = OpenReadWrite(file.c_str());  // opened, not truncated
    ASSERT_GE(again, 0);
    char read[4] = {};
    // Reading "abc" right after opening shows that the content was kept and that the position is
    // at the start, not at the end.
    EXPECT_EQ(::read(again, read, 3), 3);
    EXPECT_STREQ(read, "abc");
    CloseDescriptor(again);
    // The link points to a file that was just opened successfully, so a refusal can only be due to
    // the link.
    ASSERT_EQ(::symlink(file.c_str(), dir.At("link").c_str()), 0);
    EXPECT_LT(OpenReadWrite(dir.At("link").c_str()), 0) << "never through a link";

    // Starts as "x" so that the empty string after the failed call proves the buffer was cleared.
    // Its 16 bytes are also too few for the later path, whose part from "R.app" on alone has 24
    // characters.
    char executable[16] = "x";
    EXPECT_FALSE(GetBundleExecutable(dir.At("None.app").c_str(), executable, sizeof executable));
    EXPECT_STREQ(executable, "");
    std::filesystem::create_directories(dir.At("R.app/Contents/MacOS"));
    // The bundle has no property list, so the executable must be found from the content of its
    // MacOS folder.
    std::ofstream(dir.At("R.app/Contents/MacOS/run")) << "#!/bin/sh\n";
    char whole[1024];
    EXPECT_TRUE(GetBundleExecutable(dir.At("R.app").c_str(), whole, sizeof whole));
    EXPECT_EQ(std::string(whole), dir.At("R.app/Contents/MacOS/run"));
    EXPECT_FALSE(GetBundleExecutable(dir.At("R.app").c_str(), executable, sizeof executable)) << "does not fit";
    EXPECT_STREQ(executable, "");
    const int status = InChild([] { EndProcess(42); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

TEST(VigilorReport, TheReportFileOfAnError) {
    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    const int status = InChild([] {
        Valdrex::App::SetBundlePathProvider(BundlePath);
        RegisterProject("Cardhaven", 1234, 127);
        ReportError(kFatalExceptionCode, "short exception", -1, "EXC_BAD_ACCESS", 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string report;
    for (const auto& e : std::filesystem::directory_iterator(dir.At("Errors"))) report = Testing::TempDir::Read(e.path());
    // The report file uses CRLF line ends, unlike the record's own texts, which use a bare
    // newline.
    EXPECT_NE(report.find("Cardhaven: Release (build 1231)\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("<Vigilor.ProjectId:>\r\n127\r\n<:Vigilor.ProjectId>\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nException:\tshort exception\r\n"), std::string::npos);
    EXPECT_NE(report.find("DBG-OPTIONS<FunctionsOnly>\r\nDBG-ADDR<"), std::string::npos);
    // The text report of a record without registers: the frame lines only.
    EXPECT_NE(report.find("\r\n" + std::string(78, '-') + "\r\n" + std::string(78, '-') + "\r\n"), std::string::npos);
}

}  // namespace
