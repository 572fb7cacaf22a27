/*
 * Checks events, the recursive mutex, call-once and named semaphores, with helper threads where
 * blocking or ownership matters. A timed wait of 0 serves as a poll that shows whether a signal or
 * count is pending, and it uses up what it finds. The semaphore tests mix the wrapper with raw
 * sem_ calls, which can look up a name on their own or close a handle without removing its name.
 */
#include "core/lock/call_once.h"
#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/lock/semaphore.h"
#include "core/thread/thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

namespace L = Valdrex::Lock;

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { L::CreateEvent(event); }
    // One test closes the event itself, so this can be the second close of the same event.
    void TearDown() override { L::CloseEvent(event); }
    L::Event event;
};

TEST_F(EventTest, SignalsCollapseToOnePendingWakeUp) {
    EXPECT_FALSE(L::TimedWaitEvent(0, event));  // unset: false at once
    L::SignalEvent(event);
    L::SignalEvent(event);
    EXPECT_TRUE(L::TimedWaitEvent(0, event));
    EXPECT_FALSE(L::TimedWaitEvent(0, event));
    EXPECT_FALSE(L::TimedWaitEvent(3, event));  // short bound, still unset
}

TEST_F(EventTest, RacingSignalsNeverLeaveTwoWakeUps) {
    for (int round = 0; round < 200; ++round) {
        std::thread a([&] { L::SignalEvent(event); });
        std::thread b([&] { L::SignalEvent(event); });
        a.join();
        b.join();
        // Both threads are joined, so both signals have been given by now. The first poll takes
        // the single wake-up and also leaves the event unset for the next round.
        ASSERT_TRUE(L::TimedWaitEvent(0, event));
        ASSERT_FALSE(L::TimedWaitEvent(0, event)) << "round " << round;
    }
}

TEST_F(EventTest, WakesABlockedWaiterAndClosingReleasesWaiters) {
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        L::WaitEvent(event);
        ++woken;
        L::WaitEvent(event);  // ends when the event is closed
        ++woken;
    });
    // It does not matter whether the waiter is already blocked, since a signal given early stays
    // pending for its first wait.
    L::SignalEvent(event);
    while (woken.load() == 0) std::this_thread::yield();
    // The loop above has seen the first wait end, so the signal is used up and only the close can
    // release the second wait.
    L::CloseEvent(event);
    waiter.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(Event, UncreatedEventFailsAtOnce) {
    L::Event never;
    L::SignalEvent(never);
    EXPECT_FALSE(L::TimedWaitEvent(0, never));
    EXPECT_FALSE(L::TimedWaitEvent(1000, never));
    L::WaitEvent(never);  // returns instead of hanging
}

TEST(RMutex, RecursiveAndTimedLocks) {
    L::RMutex mutex;
    L::LockMutex(mutex);
    EXPECT_EQ(L::TryLockMutex(mutex), &mutex);         // the holder may lock again
    EXPECT_EQ(L::TimedLockMutex(50, mutex), &mutex);   // at once, not after 50 ms
    // Starts out non-null, so the null check after the join proves that the other thread's
    // attempts really failed. They need another thread, because the holder would get the lock
    // again.
    L::RMutex* fromOther = &mutex;
    std::thread other([&] {
        fromOther = L::TimedLockMutex(0, mutex);
        if (fromOther == nullptr) fromOther = L::TimedLockMutex(3, mutex);
    });
    other.join();
    EXPECT_EQ(fromOther, nullptr);
    // Three unlocks match the plain, the try and the timed lock taken above; with one fewer the
    // next thread would still be shut out.
    for (int i = 0; i < 3; ++i) L::UnlockMutex(mutex);
    std::thread after([&] {
        fromOther = L::TimedLockMutex(0, mutex);
        if (fromOther != nullptr) L::UnlockMutex(mutex);
    });
    after.join();
    EXPECT_EQ(fromOther, &mutex);  // unlocked as often as locked: free again
}

TEST(CallOnce, SecondCallerReturnsOnlyAfterTheFirstFinished) {
    struct Context {
        Valdrex::Thread::OnceGuard guard;
        std::atomic<int> runs{0};
        L::Event started;
        L::Event gate;
    } ctx;
    L::CreateEvent(ctx.started);
    L::CreateEvent(ctx.gate);
    // Has no captures, so it can be passed as a plain function, and the context comes in through
    // the argument. It stays blocked on the gate, which keeps the first call unfinished for as
    // long as the test wants.
    auto init = [](void* argument) {
        Context& c = *static_cast<Context*>(argument);
        ++c.runs;
        L::SignalEvent(c.started);
        L::WaitEvent(c.gate);
    };
    std::atomic<bool> secondReturned{false};
    std::thread first([&] { Valdrex::Thread::CallOnce(ctx.guard, init, &ctx); });
    // Once started is signalled the first thread is inside init, so the thread created next is
    // sure to be the second caller.
    L::WaitEvent(ctx.started);
    std::thread second([&] {
        Valdrex::Thread::CallOnce(ctx.guard, init, &ctx);
        secondReturned = true;
    });
    // The signal from the first run is already used up, so a true result here would mean that init
    // had run again.
    EXPECT_FALSE(L::TimedWaitEvent(5, ctx.started));  // give the second caller time to arrive
    EXPECT_FALSE(secondReturned.load());
    L::SignalEvent(ctx.gate);
    first.join();
    second.join();
    EXPECT_TRUE(secondReturned.load());
    EXPECT_EQ(ctx.runs.load(), 1);
    Valdrex::Thread::CallOnce(ctx.guard, init, &ctx);  // done: returns at once
    EXPECT_EQ(ctx.runs.load(), 1);
    L::CloseEvent(ctx.started);
    L::CloseEvent(ctx.gate);
}

TEST(Semaphore, CountsPostsAndKeepsItsNameUntilDestroyed) {
    L::Semaphore sem;
    ASSERT_TRUE(L::CreateSemaphore(sem));
    char name[64];
    L::FormatSemaphoreName(sem.id, name, sizeof name);
    EXPECT_EQ(std::string(name).rfind("com.valdrex.sem-", 0), 0u);

    L::Semaphore opened;
    ASSERT_TRUE(L::OpenSemaphore(opened, name));
    L::PostSemaphore(sem);
    L::PostSemaphore(sem);
    // One post is taken through the opened handle and one through the original, and the third wait
    // fails: both share one count of two.
    EXPECT_TRUE(L::TimedWaitSemaphore(0, opened));  // the same semaphore by name
    EXPECT_EQ(L::WaitSemaphore(sem), 0);
    EXPECT_FALSE(L::TimedWaitSemaphore(2, sem));
    // Closes this handle alone. The name remains until the DestroySemaphore below, after which
    // opening it must fail.
    sem_close(opened.handle);

    L::DestroySemaphore(sem);
    L::Semaphore gone;
    EXPECT_FALSE(L::OpenSemaphore(gone, name));
}

TEST(Semaphore, DestroyingAnOpenedSemaphoreRemovesItsOwnName) {
    L::Semaphore first, second;
    ASSERT_TRUE(L::CreateSemaphore(first));
    ASSERT_TRUE(L::CreateSemaphore(second));
    char firstName[64], secondName[64];
    L::FormatSemaphoreName(first.id, firstName, sizeof firstName);
    L::FormatSemaphoreName(second.id, secondName, sizeof secondName);

    L::Semaphore opened;
    opened.id = second.id;  // a stale id from an earlier use of the record
    ASSERT_TRUE(L::OpenSemaphore(opened, firstName));
    // The id is taken from the name on opening and replaces the stale one; DestroySemaphore
    // depends on it to find the name to remove.
    EXPECT_EQ(opened.id, first.id);
    L::DestroySemaphore(opened);

    L::Semaphore probe;
    EXPECT_FALSE(L::OpenSemaphore(probe, firstName)) << "the opened name is removed";
    ASSERT_TRUE(L::OpenSemaphore(probe, secondName)) << "the stale id's name is left alone";
    sem_close(probe.handle);

    // Names not of ours cannot be opened: they could not be destroyed.
    const char* others[] = {"", "com.valdrex.sem-", "com.valdrex.sem-0000000g", "com.valdrex.sem-000000001",
                            "com.valdrex.event-00000000", "/other"};
    // The names fail in different ways: no id, a digit outside hex, nine digits in place of eight,
    // or another prefix.
    for (const char* other : others) {
        L::Semaphore refused;
        EXPECT_FALSE(L::OpenSemaphore(refused, other)) << other;
        EXPECT_EQ(refused.handle, SEM_FAILED);
    }
    L::Semaphore none;
    EXPECT_FALSE(L::OpenSemaphore(none, nullptr));

    // Its name went when opened was destroyed, so only the handle is left to close.
    sem_close(first.handle);
    L::DestroySemaphore(second);
}

TEST(Semaphore, NamedCreationKeepsOrRemovesTheName) {
    struct Case {
        const char* format;
        bool keepName;
        bool created;
        const char* prefix;  // of the name, when created
    };
    const Case cases[] = {
        {"com.valdrex.sem-%08x", true, true, "com.valdrex.sem-"},
        {"com.valdrex.event-%08x", false, true, "com.valdrex.event-"},
        {"com.valdrex.event-%s", false, false, nullptr},    // no id in the format
        {"com.valdrex.%d-%08x", true, false, nullptr},      // a second conversion
        {nullptr, true, false, nullptr},
    };
    for (const Case& c : cases) {
        L::Semaphore semaphore;
        ASSERT_EQ(L::CreateNamedSemaphore(semaphore, c.format, c.keepName), c.created) << (c.format ? c.format : "null");
        if (!c.created) {
            EXPECT_EQ(semaphore.handle, SEM_FAILED);
            continue;
        }
        char name[64];
        // Rebuilds the name from the id as eight hex digits, padded with zeros: an id of 26 ends
        // in 0000001a.
        std::snprintf(name, sizeof name, "%s%08x", c.prefix, semaphore.id);
        // Without O_CREAT this opens an existing name and creates nothing, so success tells
        // whether the name was kept.
        sem_t* other = sem_open(name, 0);
        EXPECT_EQ(other != SEM_FAILED, c.keepName) << name;
        if (other != SEM_FAILED) sem_close(other);
        // Either way the semaphore itself counts.
        sem_post(semaphore.handle);
        EXPECT_TRUE(L::TimedWaitSemaphore(0, semaphore)) << name;
        if (!c.keepName) {
            // Destroying a private one leaves alone whatever took its name since.
            sem_t* taker = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
            ASSERT_NE(taker, SEM_FAILED) << name;
            L::DestroySemaphore(semaphore);
            sem_t* still = sem_open(name, 0);
            EXPECT_NE(still, SEM_FAILED) << "the other semaphore's name was removed";
            if (still != SEM_FAILED) sem_close(still);
            sem_close(taker);
            // A named semaphore outlives the process until it is unlinked, so the test removes the
            // one it made itself.
            sem_unlink(name);
        } else {
            L::DestroySemaphore(semaphore);
            EXPECT_EQ(sem_open(name, 0), SEM_FAILED) << name;
        }
    }
}

}  // namespace
