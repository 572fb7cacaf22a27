#include "core/debug/debugger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debug/assert_handler.h"
#include "core/file/program_paths.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Valdrex::Debug;

constexpr int kNoTrace = 90;

std::string g_bundle;

bool BundlePath(char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "%s", g_bundle.c_str());
    return true;
}  // the child could not be traced here

// Runs `body` in a child traced by this process (PTRACE_TRACEME) and
// follows it: every stop is recorded and the child continued with the
// signal it stopped for, except SIGTRAP, which a debugger swallows.
// Returns the signals of the stops in order and the final wait status.
template <typename Body>
std::vector<int> TraceChild(Body body, int* finalStatus) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTrace);
        body();
        ::_exit(0);
    }
    std::vector<int> stops;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) break;
        if (!WIFSTOPPED(status)) {
            *finalStatus = status;
            break;
        }
        const int signal = WSTOPSIG(status);
        stops.push_back(signal);
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal == SIGTRAP ? 0 : signal)));
    }
    return stops;
}

TEST(Debugger, StopsWithSigtrapOnlyUnderADebugger) {
    // Without a tracer: nothing happens, the child goes on to its exit.
    std::fflush(nullptr);
    const pid_t alone = ::fork();
    if (alone == 0) {
        if (IsDebuggerAttached()) ::_exit(3);
        Debugger();
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(alone, &status, 0), alone);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // Traced: the child stops with SIGTRAP where it called Debugger, then
    // goes on once the tracer continues it.
    int traced = 0;
    const std::vector<int> stops = TraceChild(
        [] {
            if (!IsDebuggerAttached()) ::_exit(4);
            Debugger();
            ::_exit(7);
        },
        &traced);
    if (WIFEXITED(traced) && WEXITSTATUS(traced) == kNoTrace) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_TRUE(WIFEXITED(traced));
    EXPECT_EQ(WEXITSTATUS(traced), 7) << "4: no tracer seen";
    EXPECT_EQ(stops, std::vector<int>{SIGTRAP});
}

TEST(Debugger, FatalAndTheDefaultAssertHandlerStopFirstThenAbort) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"Fatal", [] { Fatal("fatal in test\n"); }},
        {"DefaultAssertHandler",
         [] {
             Valdrex::App::SetBundlePathProvider(BundlePath);  // its Assert.log in the test's folder
             DefaultAssertHandler("x > 0", "", "a.cpp", 3);
         }},
    };
    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    for (const Case& c : cases) {
        int status = 0;
        const std::vector<int> stops = TraceChild(c.body, &status);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoTrace) GTEST_SKIP() << "ptrace is not allowed here";
        ASSERT_FALSE(stops.empty()) << c.name;
        EXPECT_EQ(stops.front(), SIGTRAP) << c.name << ": the debugger is stopped into before the abort";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.name;
    }
}

}  // namespace
