/*
 * Checks that stacks are captured whole, in order and from the right place, for the calling thread
 * and for another one that waits. Helpers with known names put recognizable frames on the stack,
 * and the captured addresses are turned back into names to look for them. The frame pointer walk,
 * the unwinder and the store that drops middle frames are also tested directly. The unwinder is
 * loaded before the tests that capture through CaptureStack or the unwinder.
 */
#include "diagnostics/stack/stack_capture.h"
#include "core/debug/thread_hold.h"
#include "diagnostics/stack/symbols.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Valdrex::Debug;

namespace stacktest {

// Frame 0 is looked up as it stands, the others as return addresses: such an address lies behind
// its call and may already belong to the next function. A failed lookup adds an empty name, so
// that names[i] still belongs to frames[i].
std::vector<std::string> Names(const StackFrame* frames, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        SymbolInfo symbol;
        if (i == 0 ? LookupSymbol(frames[i].returnAddress, &symbol) : LookupReturnAddress(frames[i].returnAddress, &symbol))
            names.push_back(symbol.name);
        else
            names.push_back("");
    }
    return names;
}

int CountContaining(const std::vector<std::string>& names, const std::string& part) {
    int n = 0;
    for (const std::string& name : names) n += name.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// A call with depth d leaves d + 1 frames of this function on the stack, since depth 0 makes the
// capture: 20 gives 21.
__attribute__((noinline)) int RecurseAndCapture(int depth, StackFrame* frames, int capacity) {
    if (depth > 0) {
        const int n = RecurseAndCapture(depth - 1, frames, capacity);
        asm volatile("" ::: "memory");  // keeps the call from becoming a jump
        return n;
    }
    const int n = CaptureStack(CurrentThreadId(), 0, frames, capacity);
    // As above, keeps the capture from becoming a tail call, which would take this function's last
    // frame off the stack before the walk.
    asm volatile("" ::: "memory");
    return n;
}

// The same recursion for the frame pointer walk, with a number of innermost frames to skip.
__attribute__((noinline)) int RecurseAndCaptureFramePointers(int depth, int skip, StackFrame* frames, int capacity) {
    if (depth > 0) {
        const int n = RecurseAndCaptureFramePointers(depth - 1, skip, frames, capacity);
        asm volatile("" ::: "memory");
        return n;
    }
    const int n = CaptureStackFramePointers(CurrentThreadId(), skip, frames, capacity);
    asm volatile("" ::: "memory");
    return n;
}

// Zero means that nothing was captured yet. qsort compares several times, and this keeps the first
// successful capture. Both variables are global because a qsort comparator gets no context
// argument.
std::atomic<int> g_qsortFrames{0};
StackFrame g_qsortCapture[64];

int CompareAndCapture(const void* a, const void* b) {
    if (g_qsortFrames.load() == 0) g_qsortFrames = CaptureStackUnwinder(CurrentThreadId(), 0, g_qsortCapture, 64);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Puts the C library's qsort between this function and the comparator, so the walk has to cross
// code built without this program's flags to get back here.
__attribute__((noinline)) void SortThroughTheCLibrary() {
    int values[] = {3, 1, 2};
    std::qsort(values, 3, sizeof(int), CompareAndCapture);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void WaitInNamedFunction(std::mutex* m, std::condition_variable* cv, bool* ready,
                                                   bool* done) {
    // ready is set under the lock, and wait gives the lock up. Whoever holds the lock and sees
    // ready true therefore knows that this thread has entered the wait.
    std::unique_lock<std::mutex> lock(*m);
    *ready = true;
    cv->notify_all();
    // The condition is checked again after each wake, so a spurious one does not let the thread
    // leave early.
    cv->wait(lock, [done] { return *done; });
    asm volatile("" ::: "memory");
}

}  // namespace stacktest

using namespace stacktest;

TEST(CaptureStack, OwnStackStartsAtTheCallerAndNamesItsFunctions) {
    ASSERT_TRUE(LoadUnwinder());
    StackFrame frames[100];
    const int count = RecurseAndCapture(20, frames, 100);
    ASSERT_GE(count, 21);
    const std::vector<std::string> names = Names(frames, count);
    // The innermost frame is the function that asked for the capture; the capture's own frames
    // must not show.
    EXPECT_NE(names[0].find("RecurseAndCapture"), std::string::npos) << names[0];
    EXPECT_GE(CountContaining(names, "RecurseAndCapture"), 21);
    for (int i = 0; i < count; ++i) EXPECT_EQ(frames[i].index, static_cast<uint32_t>(i));

    // No room for frames, or thread id 0, gives no frames at all.
    EXPECT_EQ(CaptureStack(CurrentThreadId(), 0, frames, 0), 0);
    EXPECT_EQ(CaptureStack(0, 0, frames, 100), 0);
    // Skipping drops innermost frames.
    StackFrame skipped[100];
    // Both calls start here with the same depth, so their stacks are equally deep and differ by
    // the skip alone: frame 3 of the full walk has to be frame 0 of the skipped one.
    const int all = RecurseAndCaptureFramePointers(10, 0, frames, 100);
    const int fewer = RecurseAndCaptureFramePointers(10, 3, skipped, 100);
    ASSERT_GE(all, 11);
    ASSERT_EQ(fewer, all - 3);
    EXPECT_EQ(skipped[0].returnAddress, frames[3].returnAddress);
}

TEST(CaptureStack, LongStacksKeepTheInnermostAndOutermostFrames) {
    struct Case {
        int capacity;
        int walked;
        std::vector<std::pair<int, int>> expectRanges;  // index ranges, in order
    };
    // When more frames are walked than fit, a quarter of the places keeps the innermost and the
    // rest the outermost. With 100 places and 300 frames that is 0 to 24 and 225 to 299; with 4
    // places and 10 frames it is 0 and 7 to 9. If all fit, none is dropped.
    const Case cases[] = {
        {100, 300, {{0, 24}, {225, 299}}},
        {100, 100, {{0, 99}}},
        {4, 10, {{0, 0}, {7, 9}}},
        {1, 5, {{0, 0}}},  // k = 0: the one place keeps frame 0
        {10, 3, {{0, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<StackFrame> frames(static_cast<size_t>(c.capacity));
        FrameStore store(frames.data(), c.capacity);
        // The index tells the kept frames apart later; the address is i + 1, so that it is never
        // zero.
        for (int i = 0; i < c.walked; ++i) store.Add(StackFrame{static_cast<uint64_t>(i + 1), 0, 0, static_cast<uint32_t>(i)});
        std::vector<uint32_t> expect;
        for (auto [from, to] : c.expectRanges)
            for (int i = from; i <= to; ++i) expect.push_back(static_cast<uint32_t>(i));
        ASSERT_EQ(store.Count(), static_cast<int>(expect.size())) << c.capacity << "/" << c.walked;
        for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(frames[i].index, expect[i]) << c.capacity << "/" << c.walked << " at " << i;
    }
}

TEST(CaptureStack, UnwinderWalksThroughCodeWithoutFramePointers) {
    ASSERT_TRUE(LoadUnwinder());
    // Reset so that the comparator captures anew even if the test is repeated in the same process.
    g_qsortFrames = 0;
    SortThroughTheCLibrary();
    const std::vector<std::string> names = Names(g_qsortCapture, g_qsortFrames.load());
    EXPECT_GE(CountContaining(names, "SortThroughTheCLibrary"), 1);
}

TEST(CaptureStack, AnotherThreadIsHeldAndWalkedFromWhereItWaits) {
    // The hold signal must be in place before another thread's stack can be asked for.
    ASSERT_TRUE(InstallThreadHoldSignal());
    ASSERT_TRUE(LoadUnwinder());
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    std::atomic<ThreadId> tid{0};
    std::thread t([&] {
        // Stored before ready is set, so the id is known by the time the main thread has seen
        // ready.
        tid = CurrentThreadId();
        WaitInNamedFunction(&m, &cv, &ready, &done);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // Passing this wait means that the other thread has released the mutex inside its own
        // wait, so the capture finds it in WaitInNamedFunction.
        cv.wait(lock, [&] { return ready; });
    }
    StackFrame frames[50];
    const int count = CaptureStack(tid.load(), 0, frames, 50);
    const std::vector<std::string> names = Names(frames, count);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set after the capture, to keep the thread in place until then, and under the mutex, so
        // that the wake cannot fall between its check and its wait.
        done = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_GE(CountContaining(names, "WaitInNamedFunction"), 1) << ::testing::PrintToString(names);

    // A thread that no longer runs cannot be read: one frame of zeros.
    const int gone = CaptureStack(tid.load(), 0, frames, 50);
    // The thread was joined above, so its id no longer names a running thread.
    ASSERT_EQ(gone, 1);
    EXPECT_EQ(frames[0].returnAddress, 0u);
}
