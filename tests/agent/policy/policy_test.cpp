/*
 * Checks when policies become due and how PolicyHandler scans them, using a clock that moves only
 * when a test moves it. A policy is reported due once by IsDue or DueList, then waits for
 * AfterRun, which starts its next interval. The tests follow that cycle, so skipping AfterRun
 * would change the results of later steps.
 */
#include "agent/policy/policy_handler.h"

#include "agent/policy/policy_key.h"

#include <gtest/gtest.h>

#include <atomic>

namespace Agent {
namespace {

// Test time in microseconds, while the intervals and waits are given in milliseconds.
std::atomic<uint64_t> g_nowUs{0};
uint64_t FakeNow() { return g_nowUs.load(); }

// Dispatches nothing; the policies need a message to hold, and only their timing is tested.
class NoteMessage : public BaseMessage {
public:
    void DispatchEvents(AgentEvents&) override {}
};

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowUs = 1000ull * 1000 * 1000;  // 1000 s after the clock's start
        SetPolicyClock(&FakeNow);
    }
    void TearDown() override { SetPolicyClock(nullptr); }
    static void Advance(uint64_t ms) { g_nowUs += ms * 1000; }
    static Scoped<Policy> Make(uint32_t ms) { return Scoped<Policy>(new Policy(Scoped<BaseMessage>(new NoteMessage()), ms)); }
};

TEST_F(PolicyTest, IntervalsAreKeptInMicrosecondsWithAFloor) {
    const struct {
        uint32_t ms;
        uint64_t us;
    } cases[] = {{0, 100000}, {50, 100000}, {100, 100000}, {101, 101000}, {60000, 60000000},
                 {kOnDemandMs, 4294967295ull * 1000}};
    // The floor is 100 ms: 50 becomes 100000 us, while 101 becomes 101000. Constructor and setter
    // must agree. The largest case needs 64-bit arithmetic, as its product does not fit in 32
    // bits.
    for (const auto& c : cases) {
        EXPECT_EQ(Make(c.ms)->IntervalUs(), c.us) << c.ms;
        Scoped<Policy> p = Make(1000);
        p->SetInterval(c.ms);
        EXPECT_EQ(p->IntervalUs(), c.us) << c.ms;
    }
}

TEST_F(PolicyTest, RunsWhenMadeThenAfterItsInterval) {
    Scoped<Policy> p = Make(60000);
    uint32_t remaining = 0;
    EXPECT_TRUE(p->IsDue(FakeNow(), remaining));
    EXPECT_FALSE(p->IsDue(FakeNow(), remaining));  // reported, waiting to run
    EXPECT_EQ(remaining, 60000u);
    Advance(5);
    p->AfterRun();
    Advance(59000);
    EXPECT_FALSE(p->IsDue(FakeNow(), remaining));
    // Counted from AfterRun: 60000 - 59000 = 1000. Counting from the report 5 ms earlier would
    // give 995.
    EXPECT_EQ(remaining, 1000u);
    Advance(1001);
    EXPECT_TRUE(p->IsDue(FakeNow(), remaining));
}

TEST_F(PolicyTest, ShorterIntervalMakesAnIdlePolicyDue) {
    Scoped<Policy> p = Make(kOnDemandMs);
    uint32_t remaining = 0;
    p->IsDue(FakeNow(), remaining);
    p->AfterRun();
    Advance(60000);
    EXPECT_FALSE(p->IsDue(FakeNow(), remaining));
    p->SetInterval(500);
    // 60000 ms have passed since the last run, far beyond the new 500 ms, so the policy is due at
    // once.
    EXPECT_TRUE(p->IsDue(FakeNow(), remaining));
    p->AfterRun();
    p->SetInterval(kOnDemandMs);  // longer: nothing else changes
    EXPECT_FALSE(p->IsDue(FakeNow(), remaining));
}

TEST_F(PolicyTest, RunNowAndRunIfIdleFor) {
    Scoped<Policy> p = Make(kOnDemandMs);
    uint32_t remaining = 0;
    p->IsDue(FakeNow(), remaining);
    p->AfterRun();
    // The interval is longer than the time since the clock's start.
    p->RunNow();
    // Now minus the interval would be below zero, so the last run stops at 0 and does not wrap.
    // Even from 0 the interval has not passed, so RunNow must make the policy due by more than the
    // time.
    EXPECT_EQ(p->LastRun(), 0u);
    EXPECT_TRUE(p->IsDue(FakeNow(), remaining));
    p->AfterRun();

    Scoped<Policy> q = Make(1000);
    q->IsDue(FakeNow(), remaining);
    q->AfterRun();
    Advance(80);
    EXPECT_TRUE(q->RunIfIdleFor(100));  // ran 80 ms ago: unchanged
    EXPECT_FALSE(q->IsDue(FakeNow(), remaining));
    Advance(40);
    // 80 + 40 = 120 ms since the run, past the 100 asked for, so the policy is made due although
    // its own 1000 ms have not passed.
    EXPECT_FALSE(q->RunIfIdleFor(100));
    EXPECT_TRUE(q->IsDue(FakeNow(), remaining));
    EXPECT_TRUE(q->RunIfIdleFor(100));  // already due
}

TEST_F(PolicyTest, ScanOrdersByDueTimeAndComputesTheWait) {
    Scoped<PolicyHandler> handler(new PolicyHandler());
    Scoped<Policy> slow = Make(60000), fast = Make(1000), idle = Make(300000);
    handler->Register(PolicyKey("slow"), slow);
    handler->Register(PolicyKey("fast"), fast);
    handler->Register(PolicyKey("idle"), idle);
    std::vector<Scoped<Policy>> due;
    handler->DueList(due);
    ASSERT_EQ(due.size(), 3u);
    // Running the three at the same moment gives them a common start for the due times below.
    for (auto& p : due) p->AfterRun();

    Advance(70000);
    handler->RunNow(PolicyKey("IDLE"));  // keys ignore case
    due.clear();
    handler->DueList(due);
    // After 70 s, fast is 69 s overdue, slow 10 s and idle 0, which is the order expected below.
    SortByDueTime(due);
    ASSERT_EQ(due.size(), 3u);
    // The most overdue first; the one made due now is due exactly now.
    EXPECT_EQ(due[0].get(), fast.get());
    EXPECT_EQ(due[1].get(), slow.get());
    EXPECT_EQ(due[2].get(), idle.get());
    EXPECT_EQ(idle->LastRun() + idle->IntervalUs(), FakeNow());
    EXPECT_EQ(handler->Wait(), 1000u);  // a due policy counts its whole interval

    for (auto& p : due) p->AfterRun();
    // Leaves fast 500 us short of its 1000 ms: not due yet, but the wait rounds down to 0.
    g_nowUs += 999500;
    due.clear();
    handler->DueList(due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(handler->Wait(), 0u);  // less than a millisecond left
}

TEST_F(PolicyTest, HandlerIgnoresUnknownKeysAndReplacesOnRegister) {
    Scoped<PolicyHandler> handler(new PolicyHandler());
    handler->RunNow(PolicyKey("none"));
    handler->SetInterval(PolicyKey("none"), 5);
    EXPECT_FALSE(handler->Find(PolicyKey("none")));
    Scoped<Policy> first = Make(1000), second = Make(1000);
    handler->Register(PolicyKey("a"), first);
    // "A" equals "a", so this replaces the first policy and does not add a second entry.
    handler->Register(PolicyKey("A"), second);
    EXPECT_EQ(handler->Find(PolicyKey("a")).get(), second.get());
    EXPECT_EQ(first->RefCount(), 1);  // the handler let the old one go
    EXPECT_EQ(PolicyKey("g1 Update"), PolicyKey("G1 UPDATE"));
    EXPECT_NE(PolicyKey("g1 Update"), PolicyKey("g2 Update"));
}

}  // namespace
}  // namespace Agent
