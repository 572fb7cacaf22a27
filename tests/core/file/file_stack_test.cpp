/*
 * Checks how layers stack and how a request travels through them: from the top down, past empty
 * slots, until a handler answers or the chain runs out. A holder is a Layer pointer that owns a
 * reference to the top layer, and each layer's next does the same for the one below. After a reset
 * the process-wide stack is a lone bootstrap layer, which the first request replaces with the
 * POSIX layer over the default one. Tests that need full control build a stack in a local holder
 * and release it at the end.
 */
#include "core/file/file_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/file_throttle.h"
#include "core/file/posix_layer.h"
#include "tests/support/recording_layer.h"

namespace Valdrex {
namespace File {
namespace {

using Testing::RecordingLayer;
using Entries = std::vector<RecordingLayer::Entry>;

class FileStack : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStackForTesting();
        RecordingLayer::ClearLog();
    }
    void TearDown() override { ResetStackForTesting(); }

    // Lists the tables from top to bottom. The next layer is acquired before the current one is
    // released, because the current layer's reference may be all that keeps the next one alive.
    static std::vector<const OperationTable*> Chain(Layer** holder) {
        std::vector<const OperationTable*> out;
        Layer* l = AcquireLayer(holder);
        while (l) {
            out.push_back(l->table);
            Layer* n = AcquireLayer(&l->next);
            ReleaseLayer(l);
            l = n;
        }
        return out;
    }
};

TEST_F(FileStack, FirstRequestBuildsPosixOverDefault) {
    EXPECT_EQ(Chain(GetStackTop()), std::vector<const OperationTable*>{BootstrapLayerOps()});
    EXPECT_EQ(GetPathType("/"), PATH_DIRECTORY);
    EXPECT_EQ(Chain(GetStackTop()),
              (std::vector<const OperationTable*>{PosixLayerOps(), DefaultLayerOps()}));
}

// Eight threads race to make the first request. A double build would show up as extra layers in
// the chain, and a thread that got through before the build was done would leave the count below
// 8.
TEST_F(FileStack, ConcurrentFirstRequestsBuildOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> dirs{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { dirs += GetPathType("/") == PATH_DIRECTORY; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(dirs, 8);
    EXPECT_EQ(Chain(GetStackTop()),
              (std::vector<const OperationTable*>{PosixLayerOps(), DefaultLayerOps()}));
}

TEST_F(FileStack, LayerPushedBeforeFirstRequestStaysOnTop) {
    RecordingLayer top("top");
    top.Pass(FILEOP_GET_PATH_TYPE);
    PushLayer(GetStackTop(), top.Table());
    EXPECT_EQ(GetPathType("/"), PATH_DIRECTORY);
    EXPECT_EQ(GetPathType("/"), PATH_DIRECTORY);
    // Two requests give two entries: the first one, which also builds the layers underneath, must
    // not reach the top layer a second time.
    EXPECT_EQ(RecordingLayer::Log(),
              (Entries{{"top", FILEOP_GET_PATH_TYPE}, {"top", FILEOP_GET_PATH_TYPE}}));
    EXPECT_EQ(Chain(GetStackTop()), (std::vector<const OperationTable*>{
                                        top.Table(), PosixLayerOps(), DefaultLayerOps()}));
    // The recorder goes out of scope before TearDown resets the stack, so its layer has to come
    // off here.
    EXPECT_TRUE(PopLayer(GetStackTop(), top.Table()));
}

TEST_F(FileStack, EmptySlotsFallThroughAndUnhandledAnswersFalse) {
    RecordingLayer lower("lower"), upper("upper");
    lower.Answer(FILEOP_DELETE, true);
    lower.Answer(FILEOP_MOVE, false);
    upper.Answer(FILEOP_MOVE, true);
    Layer* holder = nullptr;
    PushLayer(&holder, lower.Table());
    PushLayer(&holder, upper.Table());

    OperationBlock b;
    b.op = FILEOP_DELETE;
    EXPECT_TRUE(Dispatch(&holder, &b));  // upper leaves the slot empty
    b.op = FILEOP_MOVE;
    EXPECT_TRUE(Dispatch(&holder, &b));  // upper answers, lower is not asked
    b.op = FILEOP_OPEN;
    EXPECT_FALSE(Dispatch(&holder, &b));  // nobody handles it
    // Ops are multiples of 4 and the slot index is op / 4. Rounding 7 down would wrongly pick slot
    // 1, so it has to be refused instead.
    b.op = 7;
    EXPECT_FALSE(Dispatch(&holder, &b));  // not a slot
    EXPECT_EQ(RecordingLayer::Log(), (Entries{{"lower", FILEOP_DELETE}, {"upper", FILEOP_MOVE}}));
    AssignLayer(&holder, nullptr);
}

TEST_F(FileStack, DefaultLayerAnswersOnlyShutdown) {
    Layer* holder = nullptr;
    PushLayer(&holder, DefaultLayerOps());
    OperationBlock b;
    // Steps through ops 0, 4 and so on to 124, which are slots 0 to 31.
    for (uint32_t op = 0; op < 128; op += 4) {
        b.op = op;
        EXPECT_EQ(Dispatch(&holder, &b), op == FILEOP_SHUTDOWN) << op;
    }
    AssignLayer(&holder, nullptr);
    Layer* empty = nullptr;
    EXPECT_FALSE(Dispatch(&empty, &b));
    EXPECT_FALSE(Dispatch(nullptr, &b));
}

TEST_F(FileStack, PopOnlyTheTopAndFindFromTop) {
    RecordingLayer a("a"), b("b");
    Layer* holder = nullptr;
    PushLayer(&holder, a.Table());
    PushLayer(&holder, b.Table());
    // The same table may be on a stack twice. From the top the chain is now a, b, a, so the three
    // pops further down must name the tables in that order.
    PushLayer(&holder, a.Table());
    EXPECT_FALSE(PopLayer(&holder, b.Table()));  // deeper, not on top
    EXPECT_EQ(Chain(&holder), (std::vector<const OperationTable*>{a.Table(), b.Table(), a.Table()}));

    Layer* found = FindLayer(&holder, b.Table());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->table, b.Table());
    // FindLayer returned a reference of its own, and ReleaseLayer returns the number that remain.
    EXPECT_EQ(ReleaseLayer(found), 1);  // the layer above still holds it
    EXPECT_EQ(FindLayer(&holder, DefaultLayerOps()), nullptr);

    EXPECT_TRUE(PopLayer(&holder, a.Table()));
    EXPECT_TRUE(PopLayer(&holder, b.Table()));
    EXPECT_TRUE(PopLayer(&holder, a.Table()));
    EXPECT_EQ(holder, nullptr);
    EXPECT_FALSE(PopLayer(&holder, a.Table()));
}

TEST_F(FileStack, PoppedLayerLivesUntilItsRequestEnds) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, popped = false;
    RecordingLayer slow("slow");
    // Runs on the worker thread in the middle of its request. Waiting on the condition variable
    // gives up the mutex, which lets the main thread see that the request has started and then pop
    // the layer.
    slow.SetScript(FILEOP_GET_PATH_TYPE, [&](Layer** self, OperationBlock* b) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return popped; });
        // The layer is off the stack now but still ours to use.
        return DispatchNext(self, b);
    });
    PushLayer(GetStackTop(), slow.Table());
    int32_t type = -1;
    std::thread worker([&] { type = GetPathType("/"); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // This drops only the stack's reference. The running request has its own through self, so
    // DispatchNext can still reach the layers below.
    EXPECT_TRUE(PopLayer(GetStackTop(), slow.Table()));
    EXPECT_EQ(FindGlobalLayer(slow.Table()), nullptr);
    {
        std::lock_guard<std::mutex> lock(m);
        popped = true;
    }
    cv.notify_all();
    worker.join();
    // The worker writes the type without a lock, so it may be read only after the join.
    EXPECT_EQ(type, PATH_DIRECTORY);
}

TEST_F(FileStack, ExchangeCloneReplaceAndShift) {
    RecordingLayer a("a"), b("b");
    a.Answer(FILEOP_DELETE, true);
    b.Answer(FILEOP_MOVE, true);
    Layer* mine = nullptr;
    PushLayer(&mine, b.Table());
    PushLayer(&mine, a.Table());

    Layer* copy = nullptr;
    CloneStack(&mine, &copy);
    EXPECT_EQ(Chain(&copy), (std::vector<const OperationTable*>{a.Table(), b.Table()}));

    ShiftEmptySlots(&copy);  // the top now holds b's move handler too
    EXPECT_NE(copy->ops[FILEOP_MOVE / 4], nullptr);
    // The handler is moved, not copied: the top gains it and the layer below loses it.
    EXPECT_EQ(copy->next->ops[FILEOP_MOVE / 4], nullptr);

    ExchangeStack(&mine);  // mine now holds the bootstrap stack
    // The swap made a over b the process-wide stack, so a answers true and the missing file does
    // not matter.
    EXPECT_TRUE(Delete("/nonexistent-but-answered"));
    EXPECT_EQ(Chain(&mine), std::vector<const OperationTable*>{BootstrapLayerOps()});

    // Takes no holder because it works on the process-wide stack. The layer with a's table gets
    // b's in place, so there are still two layers.
    ReplaceLayerTable(a.Table(), b.Table());
    EXPECT_EQ(Chain(GetStackTop()), (std::vector<const OperationTable*>{b.Table(), b.Table()}));

    Layer* empty = nullptr;
    ExchangeStack(&empty);  // an empty stack installs a fresh bootstrap layer
    EXPECT_EQ(Chain(GetStackTop()), std::vector<const OperationTable*>{BootstrapLayerOps()});
    EXPECT_EQ(GetPathType("/"), PATH_DIRECTORY);
    // These holders must let go of their layers while a and b, whose tables some of them use, are
    // still in scope.
    AssignLayer(&empty, nullptr);
    AssignLayer(&mine, nullptr);
    AssignLayer(&copy, nullptr);
}

TEST_F(FileStack, ShutdownReachesTopOnceThenStackIsRemade) {
    RecordingLayer top("top");
    top.Answer(FILEOP_SHUTDOWN, true);
    PushLayer(GetStackTop(), top.Table());
    Shutdown();
    EXPECT_EQ(RecordingLayer::Log(), (Entries{{"top", FILEOP_SHUTDOWN}}));
    EXPECT_EQ(GetPathType("/"), PATH_DIRECTORY);  // made afresh on use
}

// Throttle: a fake clock that advances by a scripted amount per read.
int64_t g_fakeNow = 0;
// Nanoseconds that each FILEOP_READ reaching the scripted source adds to the clock. Neither
// FakeClock nor FakeSleep moves the time.
int64_t g_readCost = 0;
std::vector<uint32_t> g_sleeps;
int64_t FakeClock() { return g_fakeNow; }
void FakeSleep(uint32_t ms) { g_sleeps.push_back(ms); }

TEST_F(FileStack, ThrottleSleepsOffItsDebtAndCapsCredit) {
    RecordingLayer source("source");
    source.SetScript(FILEOP_READ, [](Layer**, OperationBlock* b) {
        g_fakeNow += g_readCost;
        (void)b;
        return true;  // count stays as asked: all bytes "read"
    });
    Layer* holder = nullptr;
    PushLayer(&holder, source.Table());
    PushLayer(&holder, ThrottleLayerOps());
    SetThrottleClockForTesting(&FakeClock, &FakeSleep);
    g_sleeps.clear();

    OperationBlock b;
    b.op = FILEOP_READ;
    b.count = 56888;  // one second's worth at the default rate
    g_readCost = 1000;
    EXPECT_TRUE(Dispatch(&holder, &b));
    // The bytes are worth 1000000000 ns and the read took 1000, which leaves a debt of 999999000
    // ns. In whole milliseconds that is a sleep of 999 with 999000 ns left over, hence the
    // tolerance of 1 and the limit of 1000000 on the remaining debt.
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_NEAR(g_sleeps[0], 1000u, 1u);
    EXPECT_LT(GetThrottleDebtForTesting(), 1000000);

    // A read far slower than the rate earns at most one second of credit.
    g_sleeps.clear();
    b.count = 1;
    g_readCost = 50LL * 1000000000LL;
    EXPECT_TRUE(Dispatch(&holder, &b));
    EXPECT_TRUE(g_sleeps.empty());
    // Negative debt is credit. Fifty seconds spent on one byte would earn nearly 50000000000 ns,
    // but the cap keeps it to one second.
    EXPECT_EQ(GetThrottleDebtForTesting(), -1000000000);

    b.op = FILEOP_SHUTDOWN;
    // The source has no shutdown handler, so this answer comes from the throttle layer itself.
    EXPECT_TRUE(Dispatch(&holder, &b));
    b.op = FILEOP_SET_SPARSE;  // empty in the throttle table, unhandled below
    EXPECT_FALSE(Dispatch(&holder, &b));
    // The clock hooks are not tied to a holder, so they would carry over into later tests.
    SetThrottleClockForTesting(nullptr, nullptr);
    AssignLayer(&holder, nullptr);
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
