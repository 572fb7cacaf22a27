/*
 * Covers threads started directly through the thread module and values stored per thread under a
 * key. Thread entries record what they see in a structure owned by the test, which reads it after
 * joining, so the join is what makes the plain fields readable. Several entries and hooks take no
 * useful argument and report through globals or static variables instead; tests reset those they
 * count with, so they can be repeated in one process. A start hook is process-wide, so each test
 * that sets one also removes it.
 */
#include "core/error/error.h"
#include "core/lock/event.h"
#include "core/thread/thread.h"
#include "core/thread/thread_local_storage.h"
#include "core/url/server_list.h"
#include "platform/cpu.h"
#include "platform/process_spawn.h"
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Th = Valdrex::Thread;
namespace Tls = Valdrex::ThreadLocalStorage;
namespace L = Valdrex::Lock;

// What a thread saw of itself.
struct Seen {
    // Address of the creator's handle variable, or null for a thread that was not made by Create,
    // in which case slotMatched stays false.
    Th::ThreadHandle** slot = nullptr;
    Th::ThreadHandle* current = nullptr;
    bool slotMatched = false;
    // Starts as the opposite of what the tests expect, so a false afterwards proves that the entry
    // wrote it.
    bool isMain = true;
    std::string name;
    std::string kernelName;
    // Atomic, unlike the other fields, because a test reads it while the held thread still exists.
    std::atomic<int> runs{0};
};

// Fills in the Seen passed as argument. The structure must outlive the thread, and its plain
// fields may be read once the thread is joined.
int32_t LookAtSelf(void* argument) {
    Seen& seen = *static_cast<Seen*>(argument);
    seen.current = Th::Current();
    seen.slotMatched = seen.slot != nullptr && *seen.slot == seen.current;  // stored before the start
    seen.isMain = Th::IsMainThread();
    seen.name = Th::GetName();
    seen.kernelName = Platform::GetCurrentThreadName();
    ++seen.runs;
    return 42;
}

TEST(Thread, CurrentForMainModuleAndForeignThreads) {
    ASSERT_NE(Th::Current(), nullptr);
    EXPECT_TRUE(Th::IsMainThread());
    EXPECT_STREQ(Th::GetName(), "Main");

    Seen seen;
    Th::ThreadHandle* thread = nullptr;
    // Set before Create, since the new thread may look at the slot before Create returns here.
    seen.slot = &thread;
    ASSERT_TRUE(Th::Create(&LookAtSelf, &seen, &thread, "Streaming Storage Thread"));
    ASSERT_TRUE(Th::Join(thread));
    EXPECT_TRUE(seen.slotMatched);
    EXPECT_EQ(seen.current, thread);
    EXPECT_FALSE(seen.isMain);
    EXPECT_EQ(seen.name, "Streaming Storage Thread");  // the record keeps the whole name
    EXPECT_EQ(seen.kernelName, "Streaming Stora");     // the kernel gets 15 bytes
    EXPECT_STREQ(Th::GetName(thread), "Streaming Storage Thread");
    EXPECT_EQ(thread->result.load(), 42);
    EXPECT_FALSE(Th::IsRunning(thread));
    EXPECT_EQ(Th::GetReferenceCount(thread), 1);  // the thread's own reference is gone
    Th::Release(thread);

    Seen foreign;
    // A thread started through std::thread has no record of its own: its current handle is null
    // and its name empty, yet it must not be taken for the main thread.
    std::thread t([&] { LookAtSelf(&foreign); });
    t.join();
    EXPECT_EQ(foreign.current, nullptr);
    EXPECT_FALSE(foreign.isMain);
    EXPECT_EQ(foreign.name, "");
}

TEST(Thread, HeldThreadRunsOnlyAfterResume) {
    Seen seen;
    Th::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Th::Create(&LookAtSelf, &seen, &thread, nullptr, /*startHeld=*/true, 256 * 1024));
    EXPECT_TRUE(Th::IsRunning(thread));  // held counts as running
    EXPECT_EQ(thread->state.load(), Th::kStateHeld);
    // Gives a thread that wrongly ignores the hold time to run its entry. A correct thread passes
    // however long this takes.
    Th::Sleep(5);
    EXPECT_EQ(seen.runs.load(), 0);
    EXPECT_TRUE(Th::Resume(thread));
    ASSERT_TRUE(Th::Join(thread));
    EXPECT_EQ(seen.runs.load(), 1);
    // A null name at creation reads back as an empty string, not as null.
    EXPECT_EQ(seen.name, "");
    Th::Release(thread);
}

TEST(Thread, CancelledHeldThreadNeverRunsItsEntry) {
    Seen seen;
    Th::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Th::Create(&LookAtSelf, &seen, &thread, "Cancelled", true));
    EXPECT_TRUE(Th::Cancel(thread));
    EXPECT_FALSE(Th::IsRunning(thread));
    // The native thread is joined first; the later Join and Release must both cope with a thread
    // that is already joined.
    EXPECT_TRUE(Th::JoinNative(thread));
    EXPECT_TRUE(Th::Join(thread));  // finished: at once
    EXPECT_EQ(seen.runs.load(), 0);
    EXPECT_EQ(Th::GetReferenceCount(thread), 1);
    Th::Release(thread);  // joined: must not detach
}

TEST(Thread, CreateRequiresAnEntryAndAnOutSlot) {
    // Static so that the lambda below can use it without a capture and still convert to a plain
    // function pointer.
    static std::atomic<int> runs{0};
    runs = 0;
    auto count = [](void*) -> int32_t { return ++runs; };
    // Cleared first, so the EINVAL read below comes from this Create call.
    Valdrex::ErrorState::Current().systemError = 0;
    EXPECT_FALSE(Th::Create(count, nullptr, nullptr, "No slot"));
    EXPECT_EQ(Valdrex::ErrorState::Current().systemError, EINVAL);
    Th::ThreadHandle* thread = nullptr;
    ASSERT_FALSE(Th::Create(nullptr, nullptr, &thread, "No entry"));
    EXPECT_EQ(thread, nullptr);
    // Leaves time for a thread started by mistake to show itself in the counter.
    Th::Sleep(5);
    EXPECT_EQ(runs.load(), 0) << "nothing was started";
}

TEST(Thread, NullAndDetachedRecords) {
    EXPECT_TRUE(Th::Join(nullptr));
    EXPECT_FALSE(Th::IsRunning(nullptr));
    EXPECT_TRUE(Th::Release(nullptr));
    EXPECT_EQ(Th::GetReferenceCount(nullptr), 0);
    // A null handle stands for the calling thread here, and the test runs on the main one.
    EXPECT_STREQ(Th::GetName(nullptr), "Main");

    // Static for two reasons: the entry has no captures to reach it by, and nobody can join a
    // detached thread before a local variable would go away.
    static L::Event done;
    L::CreateEvent(done);
    ASSERT_TRUE(Th::StartDetached([](void*) -> int32_t {
        L::SignalEvent(done);
        return 0;
    }, nullptr, "Detached"));
    // The wait has a limit, so a thread that does not start fails the test instead of hanging it.
    EXPECT_TRUE(L::TimedWaitEvent(5000, done));
    L::CloseEvent(done);
    EXPECT_GE(Th::GetCpuCount(), 1);
}

// What the start hook and the threads' entries saw.
struct HookLog {
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    std::atomic<int> entries{0};
    // Entries that found t_hookStarted set in their own thread, which shows that the hook ran
    // there and ran first.
    std::atomic<int> entriesAfterStart{0};
    // Overwritten by each end hook, so it tells about the last thread that ended with a hook.
    std::atomic<bool> endGotStartsToken{false};
};
HookLog g_hookLog;
// One flag per thread: a start hook run on some other thread, such as the creator's, would not set
// it for the entry.
thread_local bool t_hookStarted = false;
// Only its address matters, as a token that HookEnd can recognise.
int g_token;

void* HookStart() {
    t_hookStarted = true;
    ++g_hookLog.starts;
    return &g_token;
}

void HookEnd(void* token) {
    g_hookLog.endGotStartsToken = token == &g_token && t_hookStarted;
    ++g_hookLog.ends;
}

int32_t SeesTheHook(void*) {
    ++g_hookLog.entries;
    if (t_hookStarted) ++g_hookLog.entriesAfterStart;
    return 0;
}

TEST(Thread, TheStartHookRunsInEveryThreadBeforeItsEntryAndAfterItsEnd) {
    // A repeat of the test starts from none.
    g_hookLog.starts = 0;
    g_hookLog.ends = 0;
    g_hookLog.entries = 0;
    g_hookLog.entriesAfterStart = 0;
    g_hookLog.endGotStartsToken = false;
    // Static, so the pointer handed to SetThreadStartHook stays valid for any thread that still
    // uses it.
    static const Th::ThreadStartHook hook{&HookStart, &HookEnd};
    Th::SetThreadStartHook(&hook);
    Th::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Th::Create(&SeesTheHook, nullptr, &thread, "Hooked"));
    EXPECT_TRUE(Th::Join(thread));
    Th::Release(thread);
    // A held thread too.
    ASSERT_TRUE(Th::Create(&SeesTheHook, nullptr, &thread, "Held", true));
    Th::Resume(thread);
    EXPECT_TRUE(Th::Join(thread));
    Th::Release(thread);
    Th::SetThreadStartHook(nullptr);
    ASSERT_TRUE(Th::Create(&SeesTheHook, nullptr, &thread, "Unhooked"));
    EXPECT_TRUE(Th::Join(thread));
    Th::Release(thread);

    EXPECT_EQ(g_hookLog.starts.load(), 2);
    // Read straight after the joins with no further wait, so the end hook has to be finished
    // before Join returns.
    EXPECT_EQ(g_hookLog.ends.load(), 2);
    EXPECT_TRUE(g_hookLog.endGotStartsToken.load());
    // Three threads ran their entry, but the third was created after the hook was removed, so two
    // of them saw the flag.
    EXPECT_EQ(g_hookLog.entries.load(), 3);
    EXPECT_EQ(g_hookLog.entriesAfterStart.load(), 2) << "the last thread ran without the hook";
}

// The names of the threads that passed the start hook.
struct NamedStarts {
    std::mutex mutex;
    std::vector<std::string> names;
};
// The object is allocated once and not deleted, so a thread that passes the hook during process
// exit still finds a live mutex and list.
NamedStarts& Starts() {
    static NamedStarts* starts = new NamedStarts;
    return *starts;
}
// Runs in the new thread, so a null handle gives that thread's own name. The name must therefore
// be set before the hook is called.
void* RecordStart() {
    std::lock_guard<std::mutex> hold(Starts().mutex);
    Starts().names.emplace_back(Th::GetName(nullptr));
    return nullptr;
}
void IgnoreEnd(void*) {}

// The threads started below the program's own code (a child's waiter in
// the platform layer, the URL module's address lookup) pass the start hook,
// which gives each the crash handler's alternate stack.
TEST(Thread, ThePlatformsAndTheUrlModulesThreadsPassTheStartHook) {
    static const Th::ThreadStartHook hook{&RecordStart, &IgnoreEnd};
    Th::Initialize();
    {
        std::lock_guard<std::mutex> hold(Starts().mutex);
        Starts().names.clear();
    }
    Th::SetThreadStartHook(&hook);
    Platform::SpawnRequest request;
    request.program = "/bin/true";
    int error = 0;
    const auto child = Platform::Spawn(request, &error);
    ASSERT_TRUE(child) << error;
    // The waiter thread that is looked for below belongs to this child process; the wait is
    // bounded so that a stuck child fails the test.
    EXPECT_TRUE(child->WaitForExit(10000));
    std::vector<std::string> addresses;
    EXPECT_TRUE(Valdrex::URL::ResolveIPv4Addresses("localhost", &addresses));
    Th::SetThreadStartHook(nullptr);
    // Held to the end of the test, because names is a reference into the shared list and a late
    // thread could still be adding to it.
    std::lock_guard<std::mutex> hold(Starts().mutex);
    const std::vector<std::string>& names = Starts().names;
    // Looks anywhere in the list, since the order of the threads is not fixed and others may have
    // been recorded too.
    EXPECT_NE(std::find(names.begin(), names.end(), "Process Waiter"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Address Lookup"), names.end());
}

TEST(Thread, SleepSplitsIntoPiecesThatAddUpExactly) {
    // last is the length of the final piece; it is not checked when there are no pieces.
    struct Case {
        uint32_t ms;
        size_t pieces;
        uint32_t last;
    };
    // The cases sit around the piece limit of 4000000 ms. The largest value gives 1073 full
    // pieces, 4292000000 ms together, and a last one of 2967295 ms, so 1074 in all.
    const Case cases[] = {
        {0, 0, 0},
        {5, 1, 5},
        {3999999, 1, 3999999},
        {4000000, 1, 4000000},
        {4000001, 2, 1},
        {4294967295u, 1074, 4294967295u - 1073u * 4000000u},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> pieces;
        // The callback notes each piece instead of sleeping, so even the case of about 49 days
        // finishes at once.
        Th::Detail::SleepInPieces(c.ms, [](uint32_t piece, void* ctx) {
            static_cast<std::vector<uint32_t>*>(ctx)->push_back(piece);
        }, &pieces);
        // Wider than the input, so pieces that add up to more than 32 bits show as a wrong total
        // instead of wrapping round.
        uint64_t total = 0;
        for (uint32_t p : pieces) {
            EXPECT_LE(p, Th::kSleepPieceMs);
            total += p;
        }
        EXPECT_EQ(total, c.ms);
        ASSERT_EQ(pieces.size(), c.pieces) << c.ms;
        // A sleep of 0 yields no pieces, and back() on an empty vector is undefined.
        if (!pieces.empty()) {
            EXPECT_EQ(pieces.back(), c.last);
        }
    }
    const uint64_t before = Valdrex::Time::NowMilliseconds();
    Th::Sleep(3);
    // Checks a lower bound alone, as a busy machine may wake the thread much later.
    EXPECT_GE(Valdrex::Time::NowMilliseconds() - before, 3u);
}

// Thread-local storage: a counted value per thread.
std::atomic<int> g_made{0};
std::atomic<int> g_cleaned{0};
// Returns its argument as the value, so a test can tell which call created what is stored.
void* MakeValue(void* argument) {
    ++g_made;
    return argument;
}
void CleanValue(void*) { ++g_cleaned; }

TEST(ThreadLocalStorage, ValuesPerThreadWithCleanupAtThreadExit) {
    static Tls::Key key;
    static int valueA = 1;
    static int valueB = 2;
    g_made = 0;
    g_cleaned = 0;
    EXPECT_EQ(Tls::Get(key), nullptr);
    EXPECT_FALSE(Tls::Set(key, &valueA));  // not created yet

    EXPECT_EQ(Tls::GetOrCreate(key, &MakeValue, &valueA, &CleanValue), &valueA);
    // The second call offers valueB but gets valueA back: the create function is not called again
    // once this thread has a value.
    EXPECT_EQ(Tls::GetOrCreate(key, &MakeValue, &valueB, &CleanValue), &valueA);  // made once per thread
    EXPECT_EQ(g_made.load(), 1);

    Th::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Th::Create([](void*) -> int32_t {
        // Turns the check into the thread's result, which the test reads after the join: 0 means
        // this thread got its own value, not the first thread's valueA.
        return Tls::GetOrCreate(key, &MakeValue, &valueB, &CleanValue) == &valueB ? 0 : 1;
    }, nullptr, &thread, "Tls"));
    ASSERT_TRUE(Th::Join(thread));
    EXPECT_EQ(thread->result.load(), 0);
    Th::Release(thread);
    EXPECT_EQ(g_cleaned.load(), 1);  // the thread's value, at its exit
    EXPECT_EQ(Tls::Get(key), &valueA);

    // The first thread's values are cleaned by RunCleanups and not read again.
    Tls::RunCleanups();
    EXPECT_EQ(g_cleaned.load(), 2);
    EXPECT_EQ(Tls::Get(key), nullptr);

    // The key still works after the cleanup, and this thread gets a new value. Clear then runs the
    // cleanup function for it, the third call in all.
    Tls::GetOrCreate(key, &MakeValue, &valueA, &CleanValue);
    EXPECT_TRUE(Tls::Clear(key));
    EXPECT_EQ(g_cleaned.load(), 3);
    EXPECT_EQ(Tls::Get(key), nullptr);
    Tls::Delete(key);
    EXPECT_FALSE(key.created.load());
}

TEST(ThreadLocalStorage, NullFromCreateIsRetriedAndTheKeyListIsBounded) {
    static Tls::Key key;
    static std::atomic<int> calls{0};
    calls = 0;
    // A null result counts as no value, so each GetOrCreate tries again; two calls give a count of
    // 2.
    auto makeNull = [](void*) -> void* {
        ++calls;
        return nullptr;
    };
    EXPECT_EQ(Tls::GetOrCreate(key, makeNull, nullptr, nullptr), nullptr);
    EXPECT_EQ(Tls::GetOrCreate(key, makeNull, nullptr, nullptr), nullptr);
    EXPECT_EQ(calls.load(), 2);
    Tls::Delete(key);

    // Two keys more than the list has places for, so the last ones must be turned down even if no
    // other key is in use.
    static Tls::Key many[Tls::kMaxKeys + 2];
    static int value = 7;
    size_t made = 0;
    for (Tls::Key& k : many) {
        if (Tls::GetOrCreate(k, &MakeValue, &value, nullptr) != nullptr) ++made;
    }
    // An upper bound, not an exact count, because keys from elsewhere in the process may already
    // hold places.
    EXPECT_LE(made, Tls::kMaxKeys);
    EXPECT_LT(made, sizeof many / sizeof many[0]);
    // The last key asked when the list was already full, so it must not be marked as created.
    EXPECT_FALSE(many[Tls::kMaxKeys + 1].created.load());
    Tls::Delete(many[0]);  // frees a place on the list
    EXPECT_NE(Tls::GetOrCreate(many[Tls::kMaxKeys + 1], &MakeValue, &value, nullptr), nullptr);
    // The keys are static and would otherwise keep their places for later tests. Delete is also
    // called here on keys that were refused or already deleted.
    for (Tls::Key& k : many) Tls::Delete(k);
}

}  // namespace

namespace {

// Every thread count (fetch workers, hashing, request threads, readers,
// pools) follows the CPUs the process may use, not the machine's.
TEST(Thread, TheCpuCountIsWhatTheProcessMayUse) {
    // Both functions must agree, so a limit on the process's CPUs carries through to callers of
    // GetCpuCount.
    EXPECT_EQ(Valdrex::Thread::GetCpuCount(), Platform::UsableCpuCount());
}

}  // namespace
