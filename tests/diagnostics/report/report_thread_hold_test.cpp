// The core's report writers and the crash reporter share the process's
// real-time signals: holding threads for a report must keep working after
// the crash reporter is installed, and must not set off its time-out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/debug/thread_hold.h"
#include "diagnostics/report/crash_reporter.h"
#include "tests/diagnostics/support/crash_child.h"

namespace {

using namespace Valdrex::Debug;

// Holds the other threads and answers whether `tid` was among the held.
bool HeldOnce(pid_t tid) {
    const int count = HoldOtherThreads(1000);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || HeldThreadAt(i)->tid == tid;
    ReleaseHeldThreads();
    return found;
}

TEST(ReportThreadHold, HoldsWorkBeforeAndAfterTheCrashReporterIsInstalled) {
#if defined(HCY_TEST_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked copy of a threaded process";
#endif
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> stop{false};
        std::atomic<pid_t> workerTid{0};
        std::thread worker([&] {
            workerTid.store(CurrentThreadId());
            while (!stop.load()) ::usleep(1000);
        });
        while (workerTid.load() == 0) ::usleep(1000);
        const bool before = HeldOnce(workerTid.load());
        CrashReporter::Instance().Install(nullptr);
        const bool after = HeldOnce(workerTid.load());
        stop.store(true);
        worker.join();
        ::_exit(before && after ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
