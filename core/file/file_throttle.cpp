/*
 * Slows reads by keeping a running time debt in nanoseconds: a read adds the time its bytes should
 * take at the set rate and subtracts the time it took. Once the debt passes a threshold, the
 * reading thread sleeps it off. Settings and debt are process-wide under one mutex, so concurrent
 * reads share one allowance.
 */
#include "core/file/file_throttle.h"

#include <mutex>

#include "core/thread/thread.h"
#include "core/time/time.h"

namespace Valdrex {
namespace File {
namespace {

constexpr int64_t kMaxCredit = -1000000000;  // at most one second of credit
constexpr int64_t kSleepThreshold = 10000000;

int64_t RealClock() { return Time::Now(); }
void RealSleep(uint32_t ms) { Thread::Sleep(ms); }

struct ThrottleState {
    std::mutex mutex;
    float rate = 56888.0f;
    int32_t extraDelay = 0;
    int64_t debt = 0;
    ThrottleClock clock = &RealClock;
    ThrottleSleep sleep = &RealSleep;
};

ThrottleState& State() {
    static ThrottleState state;
    return state;
}

bool PassDown(Layer** self, OperationBlock* block) { return DispatchNext(self, block); }
bool AnswerTrue(Layer**, OperationBlock*) { return true; }

bool ThrottledRead(Layer** self, OperationBlock* block) {
    ThrottleState& s = State();
    ThrottleClock clock;
    ThrottleSleep sleep;
    float rate;
    int32_t extra;
    {
        // Settings are copied out so that the lock is not held across the read or a sleep.
        std::lock_guard<std::mutex> lock(s.mutex);
        clock = s.clock;
        sleep = s.sleep;
        rate = s.rate;
        extra = s.extraDelay;
    }
    const int64_t before = clock();
    const bool ok = DispatchNext(self, block);
    const int64_t elapsed = clock() - before;
    // Slept after the elapsed time is taken, so this delay comes on top of the rate's pause and
    // never reduces the debt.
    if (extra > 0) sleep(static_cast<uint32_t>(extra));
    // At the default rate 28,444 bytes should take 500,000,000 ns. A rate of zero or less expects
    // no time, so reads then only earn credit.
    const int64_t expected =
        rate > 0 ? static_cast<int64_t>(static_cast<float>(block->count) / rate * 1e9f) : 0;
    int64_t pause = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.debt += expected - elapsed;
        if (s.debt < kMaxCredit) s.debt = kMaxCredit;
        // Only whole milliseconds are slept and the rest carries over: a debt of 25,500,000 pauses
        // 25 ms and leaves 500,000.
        if (s.debt > kSleepThreshold) {
            pause = s.debt / 1000000;
            s.debt -= pause * 1000000;
        }
    }
    if (pause > 0) sleep(static_cast<uint32_t>(pause));
    return ok;
}

OperationTable MakeThrottleTable() {
    OperationTable t;
    t.fill(&PassDown);
    // A null slot makes Dispatch go straight on to the layer beneath.
    t[FILEOP_VOLUME_SUPPORTS_SPARSE / 4] = nullptr;
    t[FILEOP_SET_SPARSE / 4] = nullptr;
    t[FILEOP_DEALLOCATE_RANGE / 4] = nullptr;
    t[FILEOP_READ_SEQUENTIAL / 4] = &ThrottledRead;
    t[FILEOP_READ / 4] = &ThrottledRead;
    t[FILEOP_SHUTDOWN / 4] = &AnswerTrue;
    return t;
}

}  // namespace

const OperationTable* ThrottleLayerOps() {
    static const OperationTable table = MakeThrottleTable();
    return &table;
}

void SetThrottleRate(float bytesPerSecond) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().rate = bytesPerSecond;
}

void SetThrottleExtraDelay(int32_t milliseconds) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().extraDelay = milliseconds;
}

void SetThrottleClockForTesting(ThrottleClock clock, ThrottleSleep sleep) {
    ThrottleState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clock = clock ? clock : &RealClock;
    s.sleep = sleep ? sleep : &RealSleep;
    s.debt = 0;
}

int64_t GetThrottleDebtForTesting() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().debt;
}

}  // namespace File
}  // namespace Valdrex
