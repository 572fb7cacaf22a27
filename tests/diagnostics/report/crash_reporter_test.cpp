#include "diagnostics/report/crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/file/file_stack.h"
#include "diagnostics/crash/crash_handler.h"
#include "platform/folders.h"
#include "platform/process_spawn.h"
#include "platform/user.h"
#include "tests/support/run_as_user.h"
#include "tests/diagnostics/support/crash_child.h"

namespace crashtest {

// The crashes, with names the report must show. Inline assembly keeps the
// sanitizers' checks from catching them first.
__attribute__((noinline)) void CrashByNullWrite() {
    // The pointer itself is volatile, so its null value is read at run time and the compiler
    // cannot reason about the write. The store hits address 0, which is why the table expects "at
    // 0x00000000".
    int* volatile target = nullptr;
    asm volatile("movl $1, (%0)" : : "r"(target) : "memory");
}

__attribute__((noinline)) void CrashByIllegalInstruction() {
    // The instruction is defined to raise an invalid opcode fault, which Linux delivers as SIGILL.
    asm volatile("ud2");
}

__attribute__((noinline)) void CrashByDivideByZero() {
    int volatile zero = 0;
    int value = 7;
    // cltd spreads the sign of eax into edx, so idivl divides the 64-bit value 7 by 0 and the
    // processor raises its divide error, which arrives as SIGFPE. Since edx is overwritten, it is
    // listed as clobbered.
    asm volatile("cltd\n\tidivl %1" : "+a"(value) : "r"(static_cast<int>(zero)) : "edx");
}

__attribute__((noinline)) void CrashByAbort() {
    // The process raises this signal itself, so the table expects the signal's own name and text
    // here, not an EXC_ kind.
    std::abort();
}

__attribute__((noinline)) void CrashByUncaughtException() {
    // Both halves are looked for in the report: the type as its kind and the message as its
    // description.
    throw std::runtime_error("the disk is full");
}

// Thrown where no handler waits (the test body would catch it).
__attribute__((noinline)) void CrashByUncaughtExceptionOnAThread() {
    // An exception that leaves a thread's start function ends in std::terminate. The table looks
    // for CrashByUncaughtException, the function that throws, and not for this one, which merely
    // waits in the join.
    std::thread thrower(CrashByUncaughtException);
    thrower.join();
}

__attribute__((noinline)) void CrashByTerminate() {
    // No exception is in flight here, so there is no type or message to report; the table expects
    // UNKNOWN for both.
    std::terminate();
}

__attribute__((noinline)) void HangInMainThread() {
    // pause returns whenever a signal handler has run, so the loop sends the thread back to sleep
    // and keeps it inside this function.
    for (;;) ::pause();
}

// Tells CrashOnSecondThread that the lock loop has taken the lock at least once. Nothing sets it
// back to false.
std::atomic<bool> g_holdingStack{false};

// Takes and drops the file stack's lock without pause, so that the crash
// finds it held.
__attribute__((noinline)) void KeepTakingTheFileStackLock() {
    for (;;) {
        Valdrex::File::Layer* top = nullptr;
        Valdrex::File::AcquireStack(&top);
        // Set between taking and dropping the lock, so whoever sees it knows that the loop is
        // really running.
        g_holdingStack = true;
        Valdrex::File::ReleaseLayer(top);
    }
}

__attribute__((noinline)) void CrashOnSecondThread() {
    // The lock loop has to run before the crash. Without the wait below, the fault could come
    // before the third thread had touched the lock, and the case would test nothing more than a
    // plain null write.
    std::thread third(KeepTakingTheFileStackLock);
    while (!g_holdingStack) std::this_thread::yield();
    // The fault is on neither the main thread nor the lock thread. The main thread meanwhile sits
    // in join, so its stack still shows CrashOnSecondThread.
    std::thread second([] { CrashByNullWrite(); });
    second.join();
    // The lock loop has no end, so this join would wait forever; the child ends through the crash
    // on the second thread.
    third.join();
}

// Two faults at once: the second waits, the report of the first is whole.
__attribute__((noinline)) void CrashOnTwoThreadsAtOnce() {
    // Both threads spin on this flag, so that their faults fall as close together as possible and
    // not one after the other as the threads happen to start.
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go) std::this_thread::yield();
        CrashByNullWrite();
    });
    std::thread b([&] {
        while (!go) std::this_thread::yield();
        CrashByNullWrite();
    });
    go = true;
    a.join();
    b.join();
}

// One row of the crash table: what the child runs and what its report must say. The kind has to
// match a whole line, while description and function are searched for as parts of the text.
struct CrashCase {
    const char* name;
    void (*crash)();
    const char* kind;
    const char* description;  // a part of it
    const char* function;     // on the thread of interest's stack
};

class CrashReportTest : public CrashChildTest {};

// The child runs its handler threads (main, async, exception, fatal) once installed.
void WaitForHandlerThreads(pid_t child) {
    // Linux lists one directory per thread here, so counting the entries counts the child's
    // threads.
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    // Waits at most 4000 times 5 ms, about 20 seconds, and then goes on without failing; a child
    // that was not ready shows up in the caller's own checks.
    for (int i = 0; i < 4000; ++i) {
        int threads = 0;
        std::error_code ec;
        // The error code overloads do not throw. If the child is gone, the walk ends with the
        // count reached so far.
        for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++threads;
        if (threads >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The installation's last step visits the threads; give it its moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(CrashReportTest, EveryKindOfCrashWritesACompleteReportAndStartsTheReporter) {
    const CrashCase cases[] = {
        {"null write", CrashByNullWrite, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashByNullWrite"},
        {"illegal instruction", CrashByIllegalInstruction, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP",
         "CrashByIllegalInstruction"},
        {"divide by zero", CrashByDivideByZero, "EXC_ARITHMETIC", "EXC_I386_DIV", "CrashByDivideByZero"},
        {"abort", CrashByAbort, "SIGABRT", "Aborted", "CrashByAbort"},
        {"uncaught exception", CrashByUncaughtExceptionOnAThread, "std::runtime_error", "the disk is full",
         "CrashByUncaughtException"},
        {"terminate", CrashByTerminate, "UNKNOWN", "UNKNOWN", "CrashByTerminate"},
        {"second thread", CrashOnSecondThread, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS", "CrashByNullWrite"},
        {"two threads at once", CrashOnTwoThreadsAtOnce, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS", "CrashByNullWrite"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The last case's report and reporter record are removed first, so that what is found
        // after the run belongs to this case alone.
        std::filesystem::remove_all(errors, ec);
        ResetReporterRecord();
        const CrashRun run = Run([&] {
            InstallReporter();
            c.crash();
        });
        ASSERT_TRUE(run.finished);
        // The child must end by exiting with code 1 although it crashed: death by the signal
        // itself would make WIFEXITED false.
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        ASSERT_FALSE(run.reportPath.empty());
        EXPECT_EQ(run.reportMode, 0600u);
        EXPECT_NE(run.reportPath.find(" Crash.txt"), std::string::npos);

        const std::vector<ReportPart> parts = ParseReport(run.report);
        std::vector<std::string> names;
        for (const ReportPart& p : parts) names.push_back(p.name);
        const std::vector<std::string> expectNames = {
            "Vigilor.ProjectId", "Application", "Vigilor.Module", "Vigilor.BuildNumber", "Vigilor.Platform",
            "Vigilor.IssueType", "Vigilor.Priority", "Vigilor.HashBlock", "Vigilor.Summary", "Vigilor.Assertion",
            "", "Vigilor.DebugModules", ""};  // the raw "\n" before the modules ends the thread text
        // Has to be an assertion that stops the test: the lines below use parts 0 to 12 by index,
        // and these exist in this order only if the list matches.
        ASSERT_EQ(names, expectNames);
        EXPECT_EQ(parts[0].value, "127");
        EXPECT_EQ(parts[2].value, "Bootstrapper");
        EXPECT_EQ(parts[4].value, "All Mac");
        EXPECT_EQ(parts[5].value, "Exception");
        EXPECT_EQ(parts[6].value, "None");

        const std::string& hash = parts[7].value;
        // For the null write this gives "Mac\nEXC_BAD_ACCESS\n", and the block has to begin with
        // it. Compared as a prefix, because the description and stack that follow differ from run
        // to run.
        const std::string head = std::string("Mac\n") + c.kind + "\n";
        EXPECT_EQ(hash.compare(0, head.size(), head), 0) << hash.substr(0, 200);
        EXPECT_NE(hash.find(c.description), std::string::npos) << hash.substr(0, 200);
        // A line of 80 equal signs parts the description from the stack of the thread of interest.
        // The SIGQUIT test below checks the opposite, where the block stops at this line.
        EXPECT_NE(hash.find(std::string(80, '=') + "\nThread 0x"), std::string::npos);
        EXPECT_NE(hash.find(c.function), std::string::npos) << hash;
        EXPECT_EQ(parts[8].value.back(), '\n');
        EXPECT_NE(parts[9].value.find(c.function), std::string::npos);
        // The other threads: the handler's own at least.
        EXPECT_NE(parts[10].value.find("\"Async Signal Ha\""), std::string::npos) << parts[10].value;
        // Linux keeps 15 characters of a thread name, so both names are looked for in their cut
        // form.
        EXPECT_NE(parts[10].value.find("\"Exception Handl\""), std::string::npos);
        EXPECT_NE(parts[11].value.find("\"diagnostics_tests\""), std::string::npos);
        // The last part holds the registers; the check for xmm15 shows that the vector registers
        // are written as well.
        EXPECT_NE(parts[12].value.find("rip : 0x"), std::string::npos);
        EXPECT_NE(parts[12].value.find("xmm15 :"), std::string::npos);

        // Exactly one start is allowed, also in the case where two threads fault at once.
        ASSERT_EQ(run.reporterRuns.size(), 1u);
        const Standins::RecordedRun& r = run.reporterRuns[0];
        ASSERT_EQ(r.argv.size(), 3u);
        EXPECT_EQ(r.argv[1], run.reportPath);
        EXPECT_EQ(r.argv[2], "-simple");
        // Under root the reporter must have changed to the user's effective id. Without root there
        // is no other user to change to, so nothing is checked.
        if (::geteuid() == 0) {
            EXPECT_EQ(r.euid, static_cast<long>(kNobody));
        }
    }
}

// The reporter of a run with root's rights for a user starts as every
// program this run starts for that user: with the user's HOME, USER and
// LOGNAME, and no other environment than what the common spawn passes.
TEST_F(CrashReportTest, TheReporterOfAnElevatedRunGetsTheEnvironmentEveryProgramStartedForTheUserGets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the reporter as another user";
    Platform::UserIdentity nobody;
    ASSERT_TRUE(Platform::LookUpUserIdentity(kNobody, &nobody, nullptr));
    const CrashRun run = Run([] {
        InstallReporter();
        CrashByNullWrite();
    });
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.reporterRuns.size(), 1u);
    // Both environments are sorted because the order of the entries does not matter here, and
    // because binary_search needs a sorted range.
    std::vector<std::string> reporterEnvironment = run.reporterRuns[0].environment;
    std::sort(reporterEnvironment.begin(), reporterEnvironment.end());
    for (const std::string& entry : {"HOME=" + nobody.home, "USER=" + nobody.name, "LOGNAME=" + nobody.name})
        EXPECT_TRUE(std::binary_search(reporterEnvironment.begin(), reporterEnvironment.end(), entry)) << entry;

    // The same program, started for the same user through the common spawn.
    std::vector<Standins::RecordedRun> runs;
    {
        Testing::ActingForUser acting(kNobody);
        Platform::SpawnRequest request;
        request.program = reporter.executable;
        auto child = Platform::Spawn(request, nullptr);
        ASSERT_TRUE(child);
        // The program has to finish before its record is read, or the second run might still be
        // missing.
        ASSERT_TRUE(child->WaitForExit(30000));
    }
    runs = reporter.Runs();
    // The record now holds both starts: index 0 from the crash, index 1 from the common spawn.
    ASSERT_EQ(runs.size(), 2u);
    std::vector<std::string> spawnedEnvironment = runs[1].environment;
    std::sort(spawnedEnvironment.begin(), spawnedEnvironment.end());
    // Compares the whole lists, so one extra or missing variable on either side fails the test,
    // not just a wrong HOME, USER or LOGNAME.
    EXPECT_EQ(reporterEnvironment, spawnedEnvironment);
}

// Who a report belongs to: a run with root's rights keeps it root's and
// private (0600), also when it acts for a user whose reporter it starts,
// and a user's own run keeps its own. A link the user left where "Errors"
// goes leads no report of root's anywhere: it goes below root's own folders.
TEST_F(CrashReportTest, AReportStaysItsWritersAndNeverGoesThroughALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to crash as root and as another user";
    // Who writes the report and for whom. RootForTheUser keeps PKEXEC_UID, the other two drop it,
    // and TheUser also gives up root before installing.
    enum class As { RootForRoot, RootForTheUser, TheUser };
    struct Case {
        const char* name;
        As as;
        bool errorsIsALink;
        uid_t owner;
    };
    const Case cases[] = {
        {"root for root", As::RootForRoot, false, 0},
        {"elevated for the user", As::RootForTheUser, false, 0},
        {"elevated, with the user's link at Errors", As::RootForTheUser, true, 0},
        {"the user's own run", As::TheUser, false, kNobody},
    };
    // The target of the planted link. It belongs to root with mode 0700 and has to be still empty
    // after every case, which shows that no report was written through the link.
    const std::string roots = dir.MakeDirectory("Roots");
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    // Where the report is expected when "Errors" is a link: below "fs", which the child sets as
    // its folder root.
    const std::string fallback = dir.At("fs/home/.cache/Halcyra/Errors");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(errors, ec);
        std::filesystem::remove_all(dir.At("fs"), ec);
        if (c.errorsIsALink) {
            ASSERT_EQ(::symlink(roots.c_str(), errors.c_str()), 0);
            // lchown changes the link itself. A plain chown would follow it and hand the Roots
            // directory to the user.
            ASSERT_EQ(::lchown(errors.c_str(), kNobody, kNobody), 0);
        }
        if (c.as == As::TheUser) {
            // Made beforehand and given to the user, so that the child still has a directory to
            // write in after it has given up root.
            ASSERT_EQ(::mkdir(errors.c_str(), 0755), 0);
            ASSERT_EQ(::chown(errors.c_str(), kNobody, kNobody), 0);
        }
        const std::string root = dir.At("fs");
        const CrashRun run = RunIn(
            c.errorsIsALink ? fallback : errors,
            [&] {
                Platform::SetFolderRootForTests(root);
                // pkexec sets this variable to the id of the user who called it. Without it a root
                // run has no such user to act for.
                if (c.as != As::RootForTheUser) ::unsetenv("PKEXEC_UID");
                // The order matters: groups and group id go first, since a process that has given
                // up its user id may no longer change them. Real, effective and saved ids are all
                // set, so root cannot be taken back. If a step fails, the child exits with 98
                // before any report exists, and the check of the report path fails.
                if (c.as == As::TheUser && (::setgroups(0, nullptr) != 0 ||
                                            ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                            ::setresuid(kNobody, kNobody, kNobody) != 0))
                    ::_exit(98);
                InstallReporter();
                CrashByNullWrite();
            },
            {}, false);
        ASSERT_TRUE(run.finished);
        ASSERT_FALSE(run.reportPath.empty());
        EXPECT_EQ(run.reportOwner, c.owner);
        EXPECT_EQ(run.reportMode, 0600u);
        EXPECT_TRUE(std::filesystem::is_empty(roots));
        ::unlink(errors.c_str());
    }
}

TEST_F(CrashReportTest, ACrashOnASecondThreadShowsEveryThread) {
    const CrashRun run = Run([] {
        InstallReporter();
        CrashOnSecondThread();
    });
    ASSERT_TRUE(run.finished);
    const std::vector<ReportPart> parts = ParseReport(run.report);
    // Makes sure that part 10, the text of all threads, exists before it is used.
    ASSERT_GE(parts.size(), 11u);
    const std::string& threads = parts[10].value;
    // The three names stand for three threads: the one looping on the lock, the main thread
    // waiting in join, and the one that faulted. Finding them all also shows that a lock in
    // constant use did not stop the report.
    EXPECT_NE(threads.find("KeepTakingTheFileStackLock"), std::string::npos) << threads;
    EXPECT_NE(threads.find("CrashOnSecondThread"), std::string::npos);
    EXPECT_NE(threads.find("CrashByNullWrite"), std::string::npos);
}

TEST_F(CrashReportTest, ATermSignalFromAnotherProcessReportsAHungMainThreadAndTheSender) {
    const CrashRun run = Run(
        [] {
            InstallReporter();
            HangInMainThread();
        },
        [](pid_t child) {
            // Waits for the child to be installed (its handler threads run), then sends SIGTERM.
            WaitForHandlerThreads(child);
            ::kill(child, SIGTERM);
        });
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    const std::vector<ReportPart> parts = ParseReport(run.report);
    const ReportPart* hash = FindBlock(parts, "Vigilor.HashBlock");
    ASSERT_NE(hash, nullptr) << run.report;
    // Searching backwards from position 0 can match nowhere else, so this tests that the block
    // starts with the text. The hang is marked on the signal's line.
    EXPECT_EQ(hash->value.rfind("Mac\nSIGTERM [HANG]\nTerminated from ", 0), 0u) << hash->value.substr(0, 200);
    // The parent sends the signal, so the sender's id is this process's own: with id 4321 the line
    // ends in "[4321]".
    EXPECT_NE(hash->value.find("[" + std::to_string(::getpid()) + "]\n"), std::string::npos);
    // For a hang the main thread counts as the thread of interest, so its stack belongs in this
    // block.
    EXPECT_NE(hash->value.find("HangInMainThread"), std::string::npos);
    EXPECT_EQ(run.reporterRuns.size(), 1u);
}


TEST_F(CrashReportTest, ASignalFromAnotherProcessWithoutAHangHasNoThreadOfInterest) {
    const CrashRun run = Run(
        [] {
            InstallReporter();
            // Unlike the hang test, the main thread is kept working here, so the report must not
            // carry the [HANG] mark.
            StayBusy();
        },
        [](pid_t child) {
            WaitForHandlerThreads(child);
            ::kill(child, SIGQUIT);
        });
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    const std::vector<ReportPart> parts = ParseReport(run.report);
    // Nothing follows the modules: the register text is empty.
    ASSERT_EQ(parts.size(), 12u) << run.report;
    const std::string head = "Mac\nSIGQUIT\nQuit from diagnostics_tests[" + std::to_string(::getpid()) + "]\n";
    // Compares the whole value: the block ends right after the separator, with no stack below it,
    // because no thread is to blame.
    EXPECT_EQ(parts[7].value, head + std::string(80, '=') + "\n");
    EXPECT_EQ(parts[11].name, "Vigilor.DebugModules");
    EXPECT_NE(parts[10].value.find("Busy"), std::string::npos);  // the main thread is still among all threads
}

}  // namespace crashtest
