// Crashes that must still give a whole report and end the process promptly:
// while another thread holds the dynamic loader's lock (inside a
// dl_iterate_phdr callback, inside dlopen of a library whose constructor
// never returns), a stack overflow on a thread the core started after the
// handler was installed, and a report that runs out of time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/thread/thread.h"
#include "diagnostics/report/crash_reporter.h"
#include "diagnostics/stack/modules.h"
#include "tests/diagnostics/support/crash_child.h"

extern char** environ;

namespace {
std::atomic<bool> g_inSlowConstructor{false};
std::atomic<uint64_t> g_slowConstructorCode{0};
}  // namespace

// Called by the test library's constructor (tests/support/slow_constructor_library.cpp).
extern "C" void HcyTestSlowConstructorStarted(void* code) {
    g_slowConstructorCode = reinterpret_cast<uint64_t>(code);
    g_inSlowConstructor = true;
}

namespace crashtest {
namespace bounds {

__attribute__((noinline)) void NullWriteWhileTheLoaderIsHeld() {
    int* volatile target = nullptr;
    asm volatile("movl $1, (%0)" : : "r"(target) : "memory");
}

std::atomic<bool> g_inCallback{false};

int StayInTheCallback(dl_phdr_info*, size_t, void*) {
    g_inCallback = true;
    for (;;) ::pause();
}

__attribute__((noinline)) void CrashWhileAThreadIsInADlIteratePhdrCallback() {
    std::thread([] { ::dl_iterate_phdr(StayInTheCallback, nullptr); }).detach();
    while (!g_inCallback) std::this_thread::yield();
    NullWriteWhileTheLoaderIsHeld();
}

__attribute__((noinline)) void CrashWhileAThreadIsInsideDlopen() {
    std::thread([] { ::dlopen(HCY_SLOW_CONSTRUCTOR_LIBRARY, RTLD_NOW); }).detach();
    while (!g_inSlowConstructor) std::this_thread::yield();
    NullWriteWhileTheLoaderIsHeld();
}

// The same once the handler's signal thread has seen the new library
// (it looks about once a second): the report then names its code.
__attribute__((noinline)) void CrashWhileAThreadIsInsideDlopenOfAKnownLibrary() {
    std::thread([] { ::dlopen(HCY_SLOW_CONSTRUCTOR_LIBRARY, RTLD_NOW); }).detach();
    while (!g_inSlowConstructor) std::this_thread::yield();
    Valdrex::Debug::ModuleInfo module;
    for (int i = 0; i < 1000 && !Valdrex::Debug::FindModule(g_slowConstructorCode, &module); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NullWriteWhileTheLoaderIsHeld();
}

// Each call's frame holds a page, so the stack runs out quickly.
volatile bool g_goOn = true;
__attribute__((noinline)) int RecurseUntilTheStackOverflows(int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    const int below = g_goOn ? RecurseUntilTheStackOverflows(depth + 1) : 0;
    return below + page[0];
}

int32_t OverflowEntry(void*) {
    return RecurseUntilTheStackOverflows(0);
}

const std::vector<std::string> kCompleteReport = {
    "Vigilor.ProjectId", "Application", "Vigilor.Module", "Vigilor.BuildNumber", "Vigilor.Platform",
    "Vigilor.IssueType", "Vigilor.Priority", "Vigilor.HashBlock", "Vigilor.Summary", "Vigilor.Assertion",
    "", "Vigilor.DebugModules", ""};

std::vector<std::string> BlockNames(const std::vector<ReportPart>& parts) {
    std::vector<std::string> names;
    for (const ReportPart& p : parts) names.push_back(p.name);
    return names;
}

class CrashReportBoundsTest : public CrashChildTest {
protected:
    // Every block to the register text's last line, and the reporter started.
    void ExpectCompleteReport(const CrashRun& run, const char* kind, const char* function) {
        ASSERT_TRUE(run.finished) << "the crashed process still ran after 30 s";
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        const std::vector<ReportPart> parts = ParseReport(run.report);
        ASSERT_EQ(BlockNames(parts), kCompleteReport) << run.report.substr(0, 2000);
        const std::string& hash = parts[7].value;
        EXPECT_EQ(hash.rfind(std::string("Mac\n") + kind + "\n", 0), 0u) << hash.substr(0, 200);
        EXPECT_NE(hash.find(function), std::string::npos) << hash;
        EXPECT_NE(parts[11].value.find("\"diagnostics_tests\""), std::string::npos);
        const std::string& registers = parts[12].value;
        EXPECT_NE(registers.find("rip : 0x"), std::string::npos);
        EXPECT_NE(registers.find("xmm15 :"), std::string::npos) << registers;
        EXPECT_EQ(run.reporterRuns.size(), 1u);
    }
};

TEST_F(CrashReportBoundsTest, ACrashWhileAnotherThreadHoldsTheLoadersLockIsReportedWhole) {
    struct Case {
        const char* name;
        void (*crash)();
        const char* holder;  // on the stack of the thread that holds the lock, when it is known
    };
    for (const Case& c :
         {Case{"inside a dl_iterate_phdr callback", CrashWhileAThreadIsInADlIteratePhdrCallback, "StayInTheCallback"},
          Case{"inside dlopen", CrashWhileAThreadIsInsideDlopen, nullptr},
          Case{"inside dlopen of a library seen since", CrashWhileAThreadIsInsideDlopenOfAKnownLibrary,
               "(anonymous namespace)::SleepForever()"}}) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(errors, ec);
        ResetReporterRecord();
        const auto start = std::chrono::steady_clock::now();
        const CrashRun run = Run([&] {
            InstallReporter();
            c.crash();
        });
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("crash %s: ended after %lld ms\n", c.name, static_cast<long long>(ms));
        ExpectCompleteReport(run, "EXC_BAD_ACCESS", "NullWriteWhileTheLoaderIsHeld");
        const std::vector<ReportPart> parts = ParseReport(run.report);
        if (c.holder != nullptr && parts.size() > 10) {
            EXPECT_NE(parts[10].value.find(c.holder), std::string::npos) << parts[10].value;
        }
        EXPECT_LT(ms, 10000);
    }
}

// Runs only as the child of the test below, in a fresh process: under
// AddressSanitizer without its own alternate signal stacks, as the program
// runs without it.
TEST(CrashChildProgram, OverflowsTheStackOfACoreThreadStartedAfterInstallation) {
    const char* program = std::getenv("HCY_CRASH_PROGRAM");
    const char* reporter = std::getenv("HCY_CRASH_REPORTER");
    if (program == nullptr || reporter == nullptr)
        GTEST_SKIP() << "run by AStackOverflowOnACoreThreadStartedAfterInstallationIsReported";
    Platform::OverrideExecutablePath(program);
    Valdrex::Debug::CrashReporter::Instance().SetReporterPath(reporter);
    Valdrex::Debug::CrashReporter::Instance().Install(FillLikeTheBootstrapper);
    Valdrex::Thread::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Valdrex::Thread::Create(OverflowEntry, nullptr, &thread, "Overflowing"));
    Valdrex::Thread::Join(thread);
    ::_exit(98);
}

TEST_F(CrashReportBoundsTest, AStackOverflowOnACoreThreadStartedAfterInstallationIsReported) {
    const auto start = std::chrono::steady_clock::now();
    const CrashRun run = Run([&] {
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":use_sigaltstack=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::setenv("HCY_CRASH_PROGRAM", program.c_str(), 1);
        ::setenv("HCY_CRASH_REPORTER", reporter.path.c_str(), 1);
        const char* argv[] = {
            "/proc/self/exe", "--gtest_filter=CrashChildProgram.OverflowsTheStackOfACoreThreadStartedAfterInstallation",
            nullptr};
        ::execve("/proc/self/exe", const_cast<char**>(argv), environ);
        ::_exit(127);
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("stack overflow: ended after %lld ms\n", static_cast<long long>(ms));
    ExpectCompleteReport(run, "EXC_BAD_ACCESS", "RecurseUntilTheStackOverflows");
    const std::vector<ReportPart> parts = ParseReport(run.report);
    ASSERT_GE(parts.size(), 11u);
    EXPECT_NE(parts[10].value.find("\"Overflowing\""), std::string::npos);
    EXPECT_LT(ms, 10000);
}

// Threads with deep stacks, waiting, which make the report long to write.
std::atomic<int> g_deepThreads{0};
__attribute__((noinline)) void WaitDeep(int depth) {
    if (depth > 0) {
        WaitDeep(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    ++g_deepThreads;
    while (g_goOn) ::pause();
}

void StartDeepThreads(int count) {
    for (int i = 0; i < count; ++i) std::thread([] { WaitDeep(150); }).detach();
    while (g_deepThreads < count) std::this_thread::yield();
}

TEST_F(CrashReportBoundsTest, AReportOutOfTimeEndsWhereItStandsAndStillStartsTheReporter) {
    const auto start = std::chrono::steady_clock::now();
    const CrashRun run = Run([&] {
        InstallReporter();
        StartDeepThreads(512);
        // Far less than the stacks of all these threads take (64 of them
        // were written whole in under 30 ms on a fast machine), far more
        // than the report's first blocks.
        Valdrex::Debug::CrashReporter::SetTimeLimit(30);
        NullWriteWhileTheLoaderIsHeld();
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    std::printf("out of time: ended after %lld ms with %zu bytes of report\n", static_cast<long long>(ms),
                run.report.size());
    const std::vector<ReportPart> parts = ParseReport(run.report);
    const std::vector<std::string> names = BlockNames(parts);
    EXPECT_LT(names.size(), kCompleteReport.size()) << run.report.substr(0, 2000);
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(names[0], "Vigilor.ProjectId");
    EXPECT_EQ(names[7], "Vigilor.HashBlock");
    // The block that ran out of time is there as far as it got.
    EXPECT_FALSE(parts.back().value.empty());
    EXPECT_EQ(run.reporterRuns.size(), 1u);
    EXPECT_LT(ms, 10000);
}

}  // namespace bounds
}  // namespace crashtest
