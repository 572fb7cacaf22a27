#include "core/util/queue.h"
#include "core/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>

namespace {

using Valdrex::Util::BlockingQueue;
using Valdrex::Util::ThreadSafeQueue;
namespace Th = Valdrex::Thread;
namespace L = Valdrex::Lock;

TEST(ThreadSafeQueue, EmptyQueueChangesNothingAndOrderIsKept) {
    ThreadSafeQueue<std::string> q;
    std::string out = "untouched";
    EXPECT_FALSE(q.TryPop(out));
    EXPECT_FALSE(q.Pop());
    EXPECT_EQ(out, "untouched");
    q.Push("a");
    q.Push("b");
    q.Push("c");
    EXPECT_EQ(*q.Front(), "a");
    EXPECT_TRUE(q.Pop());
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_EQ(out, "b");
    std::deque<std::string> all;
    q.TakeAll(all);
    EXPECT_EQ(all, std::deque<std::string>{"c"});
}

TEST(ThreadSafeQueue, TakeAllLetsRunningItemsPostForTheNextTurn) {
    ThreadSafeQueue<std::function<void()>> q;
    std::deque<std::function<void()>> taken;
    q.TakeAll(taken);
    EXPECT_TRUE(taken.empty());
    std::string log;
    q.Push([&] {
        log += "1";
        q.Push([&] { log += "3"; });  // posted while the items run: next turn
    });
    q.Push([&] { log += "2"; });
    q.TakeAll(taken);
    for (auto& item : taken) item();
    taken.clear();
    EXPECT_EQ(log, "12");
    q.TakeAll(taken);
    ASSERT_EQ(taken.size(), 1u);
    taken.front()();
    EXPECT_EQ(log, "123");
}

// Each line is one scenario of the wake-up contract on a fresh queue:
// 'p' pushes the next number, 'b' is a BlockingPop that must not block,
// expecting the given value or false ('-').
TEST(BlockingQueue, WakeUpContract) {
    struct Case {
        const char* steps;
        const char* expected;  // per 'b': digit or '-'
    };
    const Case cases[] = {
        {"ppbbb", "12-"},  // the first push's signal is still pending
        {"pbpbb", "12-"},  // consumer took items without waiting
        {"pbb", "1-"},
    };
    for (const Case& c : cases) {
        BlockingQueue<int> q;
        std::string got;
        int next = 1;
        for (const char* s = c.steps; *s != '\0'; ++s) {
            if (*s == 'p') {
                q.Push(next++);
            } else {
                int item = 0;
                got += q.BlockingPop(item) ? static_cast<char>('0' + item) : '-';
            }
        }
        EXPECT_EQ(got, c.expected) << c.steps;
    }
}

struct Consumer {
    BlockingQueue<int> queue;
    std::atomic<bool> stop{false};
    std::atomic<int> sum{0};
    std::atomic<int> emptyTurns{0};
};

// The consumer loop the contract asks for: the stop flag is tested on every
// turn, also after an item (the stop signal may have been merged with a
// push's pending one), and items pushed before the stop are still taken.
int32_t ConsumeUntilStopped(void* argument) {
    Consumer& c = *static_cast<Consumer*>(argument);
    for (;;) {
        int item = 0;
        if (c.queue.BlockingPop(item)) {
            c.sum += item;
        } else {
            ++c.emptyTurns;
        }
        if (c.stop.load()) {
            while (c.queue.TryPop(item)) c.sum += item;
            return 0;
        }
    }
}

TEST(BlockingQueue, BlockedConsumerWakesOnPushAndOnDirectSignal) {
    Consumer c;
    Th::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Th::Create(&ConsumeUntilStopped, &c, &thread, "Consumer"));
    c.queue.Push(5);
    while (c.sum.load() != 5) Th::Sleep(1);  // hangs (test time-out) if the push never woke it
    for (int i = 1; i <= 100; ++i) c.queue.Push(i);
    c.stop = true;
    L::SignalEvent(c.queue.GetEvent());
    ASSERT_TRUE(Th::Join(thread));
    Th::Release(thread);
    EXPECT_EQ(c.sum.load(), 5 + 5050);
}

TEST(BlockingQueue, DirectSignalEndsAWaitWithFalse) {
    BlockingQueue<int> q;
    std::atomic<int> result{-1};
    Th::ThreadHandle* thread = nullptr;
    struct Args {
        BlockingQueue<int>* q;
        std::atomic<int>* result;
    } args{&q, &result};
    ASSERT_TRUE(Th::Create([](void* a) -> int32_t {
        Args& args = *static_cast<Args*>(a);
        int item = 0;
        *args.result = args.q->BlockingPop(item) ? 1 : 0;
        return 0;
    }, &args, &thread, "Waiter"));
    L::SignalEvent(q.GetEvent());  // before or during the wait: same outcome
    ASSERT_TRUE(Th::Join(thread));
    Th::Release(thread);
    EXPECT_EQ(result.load(), 0);
}

TEST(BlockingQueue, ManyProducersOneConsumer) {
    Consumer c;
    Th::ThreadHandle* consumer = nullptr;
    ASSERT_TRUE(Th::Create(&ConsumeUntilStopped, &c, &consumer, "Consumer"));
    Th::ThreadHandle* producers[4] = {};
    for (Th::ThreadHandle*& p : producers) {
        ASSERT_TRUE(Th::Create([](void* a) -> int32_t {
            for (int i = 0; i < 1000; ++i) static_cast<Consumer*>(a)->queue.Push(1);
            return 0;
        }, &c, &p, "Producer"));
    }
    for (Th::ThreadHandle* p : producers) {
        Th::Join(p);
        Th::Release(p);
    }
    c.stop = true;
    L::SignalEvent(c.queue.GetEvent());
    Th::Join(consumer);
    Th::Release(consumer);
    EXPECT_EQ(c.sum.load(), 4000);
}

}  // namespace
