#include "core/error/error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace Valdrex;

// Each test starts from an empty chain on its own thread so that the
// thread-local state of other tests never leaks in.
template <typename Body>
void OnFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(ErrorChain, FirstRecordTextAndNullMessage) {
    OnFreshThread([] {
        EXPECT_EQ(GetLastError(), 0);
        ErrorChain* first = RecordError(4, "open failed", 1);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->depth, 0);
        EXPECT_EQ(first->text, "[0] err=4 text=open failed\n");
        EXPECT_EQ(first->source, 1);
        EXPECT_EQ(GetLastError(), 0) << "recording leaves the code word alone";

        ErrorChain* second = RecordError(7, nullptr, 2);
        EXPECT_EQ(second, first) << "the newest record keeps its address";
        EXPECT_EQ(second->message, "");
        EXPECT_EQ(second->text, "[1] err=7 text=\n[0] err=4 text=open failed\n");
        ASSERT_NE(second->next, nullptr);
        EXPECT_EQ(second->next->code, 4);
        EXPECT_EQ(ErrorState::Current().chain, first);
    });
}

TEST(ErrorChain, KeepsTheLast16Records) {
    OnFreshThread([] {
        for (int i = 0; i < 17; ++i) RecordError(100 + i, ("step " + std::to_string(i)).c_str(), 1);
        ErrorChain* newest = ErrorState::Current().chain;
        int count = 0;
        const ErrorChain* oldest = nullptr;
        for (const ErrorChain* r = newest; r != nullptr; r = r->next) {
            oldest = r;
            ++count;
        }
        EXPECT_EQ(count, 16);
        EXPECT_EQ(newest->depth, 16);
        EXPECT_EQ(newest->code, 116);
        ASSERT_NE(oldest, nullptr);
        EXPECT_EQ(oldest->depth, 1);
        EXPECT_EQ(oldest->message, "step 1");
        for (int i = 0; i < 40; ++i) RecordError(1, "more", 1);
        count = 0;
        for (const ErrorChain* r = ErrorState::Current().chain; r != nullptr; r = r->next) ++count;
        EXPECT_EQ(count, 16);
    });
}

// A depth taken before an operation tells its records from older ones,
// also once the chain is full and drops its oldest.
TEST(ErrorChain, ErrorsSinceADepthAreTheOperationsOwn) {
    OnFreshThread([] {
        EXPECT_EQ(ErrorDepth(), -1);
        EXPECT_EQ(ErrorsSince(-1), nullptr);
        RecordError(1, "older", 1);
        const int32_t before = ErrorDepth();
        EXPECT_EQ(ErrorsSince(before), nullptr);
        RecordError(2, "the operation's", 1);
        ASSERT_NE(ErrorsSince(before), nullptr);
        EXPECT_EQ(ErrorsSince(before)->message, "the operation's");
        for (int i = 0; i < 20; ++i) RecordError(3, "filler", 1);
        const int32_t full = ErrorDepth();
        EXPECT_EQ(ErrorsSince(full), nullptr);
        RecordError(4, "after the chain filled", 1);
        ASSERT_NE(ErrorsSince(full), nullptr);
        EXPECT_EQ(ErrorsSince(full)->code, 4);
    });
}

TEST(ErrorChain, LongMessagesAreCutInTheTextOnly) {
    OnFreshThread([] {
        const std::string message(5000, 'm');
        ErrorChain* record = RecordError(8, message.c_str(), 20);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->text.size(), 4095u);
        EXPECT_EQ(record->message, message);
        // A message with format characters is data, not a format.
        record = RecordError(8, "%s%n%d", 20);
        EXPECT_EQ(record->text.compare(0, 26, "[1] err=8 text=%s%n%d\n[0] "), 0);
    });
}

TEST(ErrorChain, StateIsPerThreadAndRecordingSwitch) {
    OnFreshThread([] {
        ErrorState::Current().code = 11;
        ErrorState::Current().systemError = 28;
        RecordError(11, "no space", 1);
        OnFreshThread([] {
            EXPECT_EQ(GetLastError(), 0);
            EXPECT_EQ(ErrorState::Current().chain, nullptr);
        });
        EXPECT_EQ(GetLastError(), 11);

        SetErrorRecording(false);
        EXPECT_EQ(RecordError(1, "ignored", 1), nullptr);
        EXPECT_EQ(ErrorChain::Push(nullptr, 1, "ignored", 1), nullptr);
        SetErrorRecording(true);
        EXPECT_EQ(ErrorState::Current().chain->depth, 0);

        // Installing another chain frees the old one (ASan checks the leak).
        ErrorChain* other = ErrorChain::Push(nullptr, 3, "other", 4);
        EXPECT_EQ(ErrorState::SetChain(other), nullptr);
        EXPECT_EQ(ErrorState::SetChain(other), other);
        EXPECT_EQ(ErrorState::Current().chain->message, "other");
    });
}

// What a thread-local object destroyed after the thread's error chain saw.
struct LateRecord {
    bool ran = false;
    const ErrorChain* record = nullptr;
    const ErrorChain* chain = nullptr;
    int32_t code = 0;
};
LateRecord g_late;

struct RecordAtThreadEnd {
    ~RecordAtThreadEnd() {
        g_late.ran = true;
        g_late.record = RecordError(5, "late", 1);
        g_late.chain = ErrorState::Current().chain;
        ErrorState::Current().code = 9;
        g_late.code = GetLastError();
        ErrorState::SetChain(ErrorChain::Push(nullptr, 6, "installed late", 1));  // freed, not kept
    }
};

TEST(ErrorChain, RecordsAfterTheThreadsChainWasFreedFindNoFreedMemory) {
    g_late = LateRecord{};
    OnFreshThread([] {
        // Made before the error state, so destroyed after its clean-up.
        thread_local RecordAtThreadEnd late;
        static_cast<void>(late);
        ASSERT_NE(RecordError(4, "first", 1), nullptr);
    });
    ASSERT_TRUE(g_late.ran);
    EXPECT_EQ(g_late.record, nullptr) << "nothing is recorded once the chain is gone";
    EXPECT_EQ(g_late.chain, nullptr);
    EXPECT_EQ(g_late.code, 9) << "the code word still works";
}

// The use registry runs module shutdowns from static destructors, after the
// main thread's thread-local objects are gone; a shutdown may still fail.
TEST(ErrorChainDeathTest, MainThreadRecordsSafelyDuringExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RecordError(4, "before exit", 1);
            std::atexit(+[] { _exit(RecordError(5, "module shutdown", 1) == nullptr ? 0 : 3); });
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
