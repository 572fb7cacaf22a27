/*
 * Provokes crashes and signals in child processes and judges the handler by how each child ends:
 * its exit code, the signal that killed it, and the report it left. A child shares no memory with
 * the test, so values it computes come back through small text files that the test reads
 * afterwards. Signals sent from outside have to wait until the child has started its threads,
 * which the helpers learn by polling /proc. The tests of the naming functions and of the thread
 * search need no crash and run in the test process itself.
 */
#include "diagnostics/crash/crash_handler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/debug/thread_hold.h"
#include "diagnostics/crash/crash_names.h"
#include "diagnostics/stack/stack_capture.h"
#include "diagnostics/stack/stack_frame.h"
#include "diagnostics/stack/symbols.h"
#include "platform/folders.h"
#include "tests/diagnostics/support/crash_child.h"

extern char** environ;

namespace crashtest {

using namespace Valdrex::Debug;

// The kernel keeps one entry per live thread in this folder, and the iterator leaves out "." and
// "..", so the number of entries is the number of threads.
int ThreadCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// The two callbacks differ only in exit code, so the parent can tell from the status which one was
// installed last. Neither returns to the handler.
int ExitWith3(const CrashInfo*) { ::_exit(3); }
int ExitWith4(const CrashInfo*) { ::_exit(4); }

// The store is written in assembly because a C++ write through a null pointer is undefined and the
// compiler could drop it. The volatile pointer hides the null value, and noinline keeps a stack
// frame of its own for this function.
__attribute__((noinline)) void NullWrite() {
    int* volatile target = nullptr;
    asm volatile("movl $1, (%0)" : : "r"(target) : "memory");
}



// ShdPnd is the hexadecimal mask of signals pending for the process as a whole, where signal n is
// bit n - 1: SIGTERM is 15, so a mask of 4000 gives true. A process that is gone has no status
// file to read, which gives false.
bool SignalPending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// Returns after about 20 s (4000 rounds of 5 ms) even if the count was never reached, and reports
// no failure; the caller's later checks have to show it. A process that has gone counts as zero
// threads, because the error code keeps the iterator from throwing.
void WaitForThreads(pid_t pid, int count) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 4000; ++i) {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++n;
        if (n >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A thread is listed as soon as it exists, so this gives the last one time to get going.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

class CrashHandlerTest : public CrashChildTest {};

TEST_F(CrashHandlerTest, InstallingAgainOnlyReplacesTheCallback) {
    const std::string counts = dir.At("counts.txt");
    const CrashRun run = Run(
        [&] {
            InstallCrashHandler(ExitWith3);
            const int first = ThreadCount();
            const ThreadId handler = GetExceptionHandlerThread();
            InstallCrashHandler(ExitWith4);
            InstallCrashHandler(ExitWith4);
            // The stream is a temporary, so the file is written and closed at the end of this
            // statement, before the crash. With four threads and an unchanged handler thread the
            // text is "4 4 1".
            std::ofstream(counts) << first << " " << ThreadCount() << " " << (handler == GetExceptionHandlerThread());
            NullWrite();
        },
        {}, false);
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 4);
    const std::string text = Testing::TempDir::Read(counts);
    // atoi stops at the first space, so this is the count after the first installation; the
    // expected text is then built from it, whatever extra threads the build has.
    const int first = std::atoi(text.c_str());
    EXPECT_GE(first, 4);  // main, async, exception, fatal
    EXPECT_EQ(text, std::to_string(first) + " " + std::to_string(first) + " 1");
}

TEST_F(CrashHandlerTest, ACrashBeforeInstallationWritesNoReport) {
    const CrashRun run = Run([] { NullWrite(); }, {}, false);
    ASSERT_TRUE(run.finished);
    // Killed by the signal, or ended by a sanitizer's own fault report.
    EXPECT_TRUE(WIFSIGNALED(run.status) || (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 99)) << run.status;
    EXPECT_TRUE(run.reportPath.empty());
    EXPECT_TRUE(run.reporterRuns.empty());
}

// SIGTERM, and once the first is taken and its hang check could have
// ended the process, SIGTERM again.
static void TermTwice(pid_t child) {
    // Four are the main thread and the handler's three. A SIGTERM sent before they exist would
    // meet the default action and end the child at once.
    WaitForThreads(child, 4);
    ::kill(child, SIGTERM);
    // Ordinary signals do not queue: a second SIGTERM sent while the first is still pending would
    // merge with it, and the child would see just one.
    for (int i = 0; i < 2000 && SignalPending(child, SIGTERM); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken by the async thread; the sampling sees the main thread alive at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the first SIGTERM ended the process";
    ::kill(child, SIGTERM);
}

TEST_F(CrashHandlerTest, ATermSignalWithoutAHangIsIgnoredOnceThenEndsTheProcess) {
    const CrashRun run = Run(
        [] {
            InstallReporter();
            StayBusy();
        },
        TermTwice, false);
    ASSERT_TRUE(run.finished);
    // The process must die of the signal itself, not leave with an exit code, and such an end is
    // no crash, so no report is expected.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
    EXPECT_TRUE(run.reportPath.empty());
}

// A main thread that waits in its event loop shows the same frames at
// every sample, but goes round the loop each time it wakes: it is not
// hung, so a first SIGTERM is let pass there too.
TEST_F(CrashHandlerTest, ATermSignalWhileTheMainLoopWaitsIsIgnoredOnce) {
    const CrashRun run = Run(
        [] {
            InstallReporter();
            for (;;) {
                // With no descriptors, poll just sleeps for 30 ms, so a turn is noted about 33
                // times a second while the stack looks the same each time.
                Valdrex::Debug::NoteMainLoopTurn();
                ::poll(nullptr, 0, 30);
            }
        },
        TermTwice, false);
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
    EXPECT_TRUE(run.reportPath.empty());
}

TEST_F(CrashHandlerTest, NoReporterForRootWithoutAnInvokingUserNorFromAnOpenBundle) {
    const std::string out = dir.At("launch.txt");
    Run(
        [&] {
            ::unsetenv("PKEXEC_UID");
            ::unsetenv("SUDO_UID");
            InstallReporter();
            const bool asIs = CrashReporter::Instance().CanLaunchReporter();
            ::chmod((reporter.path + "/Contents").c_str(), 0777);
            // Root now has an invoking user, so the open folder mode is the one reason left for a
            // refusal. The variable stays set for the third installation.
            if (::geteuid() == 0) ::setenv("PKEXEC_UID", "65534", 1);
            InstallReporter();
            const bool open = CrashReporter::Instance().CanLaunchReporter();
            ::chmod((reporter.path + "/Contents").c_str(), 0755);
            InstallReporter();
            std::ofstream(out) << asIs << open << CrashReporter::Instance().CanLaunchReporter();
            ::_exit(0);
        },
        {}, false);
    // The digits are the answers as started, with the bundle open to writing, and with its mode
    // restored. Root fails the first for want of an invoking user; another user fails just the
    // second.
    EXPECT_EQ(Testing::TempDir::Read(out), ::geteuid() == 0 ? "001" : "101");
}

TEST_F(CrashHandlerTest, TheUserPreferenceDisablesInstallation) {
    dir.Write("Cardhaven Setup.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.valdrex.cardhaven.setup</string></dict></plist>");
    // The preference file bears the bundle identifier written above as its name, so the two
    // strings must change together.
    dir.Write("config/com.valdrex.cardhaven.setup.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>DisableExceptionHandler</key><true/></dict></plist>");
    const std::string out = dir.At("installed.txt");
    Run(
        [&] {
            ::setenv("XDG_CONFIG_HOME", dir.At("config").c_str(), 1);
            InstallReporter();
            std::ofstream(out) << IsCrashHandlerInstalled();
            ::_exit(0);
        },
        {}, false);
    EXPECT_EQ(Testing::TempDir::Read(out), "0");
}

// Runs only as the child of the test below, in a fresh process (a forked
// copy would lack the thread started at load time).
TEST(CrashChildProgram, WaitsForSignalsWithoutAHandler) {
    // Without the variable the test skips itself; otherwise an ordinary run of the whole program
    // would wait here for good.
    if (std::getenv("HCY_CRASH_CHILD") == nullptr) GTEST_SKIP() << "run by BlockedSignalsTakeTheirDefaultActionBeforeInstallation";
    for (;;) ::pause();
}

TEST(CrashHandler, BlockedSignalsTakeTheirDefaultActionBeforeInstallation) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("HCY_CRASH_CHILD", "1", 1);
            // Starts this same program again with a filter that selects the one waiting test. If
            // execve fails, exit code 127 is not an end by signal, so the parent's check fails.
            const char* argv[] = {"/proc/self/exe", "--gtest_filter=CrashChildProgram.WaitsForSignalsWithoutAHandler",
                                  nullptr};
            ::execve("/proc/self/exe", const_cast<char**>(argv), environ);
            ::_exit(127);
        }
        // A forked copy has a single thread, so a count of two also shows that the new program has
        // replaced it and its load-time thread runs.
        WaitForThreads(pid, 2);
        ::kill(pid, signal);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 4000 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Ends and reaps a child that ignored the signal, so none is left behind. The status then
        // shows SIGKILL, and the second check below fails too.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "signal " << signal << " stayed pending";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << ": " << status;
    }
}

TEST(CrashNames, SignalsAndFaultsAreNamedAsTheReportShowsThem) {
    struct Case {
        int signal;
        int code;
        uintptr_t address;
        bool hardware;
        const char* kind;
        const char* description;
    };
    // Addresses are padded to at least eight digits, so 0x10 reads 0x00000010, while longer ones
    // keep their full length. A code without a name, such as ILL_PRVREG, appears as its number in
    // sixteen digits. SIGSEGV stands in both groups: the code, not the signal, decides whether it
    // was a hardware fault.
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, true, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000"},
        {SIGSEGV, SEGV_ACCERR, 0x7f0012345678, true, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x7F0012345678"},
        {SIGBUS, BUS_ADRERR, 0x10, true, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000010"},
        {SIGILL, ILL_ILLOPN, 0, true, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
        {SIGFPE, FPE_INTDIV, 0, true, "EXC_ARITHMETIC", "EXC_I386_DIV"},
        {SIGFPE, FPE_FLTINV, 0, true, "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR"},
        {SIGILL, ILL_PRVREG, 0, true, "EXC_BAD_INSTRUCTION", "0x0000000000000006"},
        {SIGSEGV, SI_USER, 0, false, "SIGSEGV", "Segmentation fault at 0x00000000"},
        {SIGSEGV, SI_KERNEL, 0, false, "SIGSEGV", "Segmentation fault at 0x00000000"},
        {SIGTERM, SI_USER, 0, false, "SIGTERM", "Terminated"},
        {SIGABRT, SI_TKILL, 0, false, "SIGABRT", "Aborted"},
    };
    for (const Case& c : cases) {
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        // On Linux si_addr shares its storage with the sender's pid and uid, so the zero address
        // in the rows for sent signals leaves those zero as well.
        info.si_addr = reinterpret_cast<void*>(c.address);
        EXPECT_EQ(IsHardwareFault(c.signal, &info), c.hardware) << c.description;
        char kind[32], description[256];
        if (c.hardware) {
            ExceptionName(c.signal, kind, sizeof kind);
            ExceptionDescription(c.signal, &info, description, sizeof description);
        } else {
            SignalName(c.signal, kind, sizeof kind);
            SignalDescription(c.signal, &info, description, sizeof description);
        }
        EXPECT_STREQ(kind, c.kind);
        EXPECT_STREQ(description, c.description);
    }
    char name[32];
    // Linux has no signal 77, so the number itself serves as the name.
    SignalName(77, name, sizeof name);
    EXPECT_STREQ(name, "77");
    siginfo_t kernel{};
    kernel.si_code = SI_KERNEL;
    EXPECT_FALSE(SentByProcess(&kernel));
}

// Publishes its id first, which tells the test that the thread runs, then spends nearly all its
// time inside usleep, the function searched for.
__attribute__((noinline)) void WaitHere(std::atomic<bool>* stop, std::atomic<ThreadId>* tid) {
    *tid = CurrentThreadId();
    while (!*stop) ::usleep(1000);
    asm volatile("" ::: "memory");
}

TEST(CrashHandler, FindsTheThreadInAFunctionAndNamesTheSender) {
    std::atomic<bool> stop{false};
    std::atomic<ThreadId> tid{0};
    std::thread t(WaitHere, &stop, &tid);
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(InstallThreadHoldSignal());
    ASSERT_TRUE(LoadUnwinder());  // the C library's frames need it
    const ThreadId found = FindThreadInFunction(FindFunction("usleep"));
    // No thread is inside getpwnam, so the search has to come back with 0 and not with some other
    // thread.
    const ThreadId none = FindThreadInFunction(FindFunction("getpwnam"));
    stop = true;
    // The thread uses stop and tid through pointers into this frame, so it must end before they
    // go.
    t.join();
    EXPECT_EQ(found, tid.load());
    EXPECT_EQ(none, 0);
    char name[128];
    GetProcessName(::getpid(), name, sizeof name);
    // These 17 characters are more than the 15 the kernel keeps as a thread's short name, so a
    // name taken from there would be cut off and fail.
    EXPECT_STREQ(name, "diagnostics_tests");
}

}  // namespace crashtest
