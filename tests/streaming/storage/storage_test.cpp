#include "streaming/storage/storage_registry.h"

#include "streaming/partial/chunk_size.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/stack_file.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/chunk_buffer_pool.h"
#include "tests/streaming/streaming_road.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace St = Valdrex::Storage;
namespace S = Valdrex::Streaming;
constexpr int32_t kChunk = 16384;

TEST(ChunkBufferPool, RunsAndExhaustion) {
    St::ChunkBufferPool& pool = St::ChunkBufferPool::Instance();
    ASSERT_EQ(pool.SlotsInUse(), 0);
    // Every slot but the last 28 is taken in runs of at most 127.
    constexpr int32_t kRest = 28;
    std::vector<St::SlotRun> taken;
    for (int32_t left = St::ChunkBufferPool::kCapacity - kRest; left > 0;) {
        taken.push_back(pool.AllocateRun(std::min(left, St::ChunkBufferPool::kMaxRun)));
        ASSERT_FALSE(taken.back().Empty());
        left -= taken.back().Count();
    }
    const St::SlotRun a = taken.front();
    EXPECT_EQ(a.First(), 0);
    EXPECT_EQ(a.Count(), St::ChunkBufferPool::kMaxRun);
    EXPECT_TRUE(pool.AllocateRun(kRest + 1).Empty()) << "only 28 slots are left";
    const St::SlotRun b = pool.AllocateBestRun(127);
    EXPECT_EQ(b.First(), St::ChunkBufferPool::kCapacity - kRest);
    EXPECT_EQ(b.Count(), kRest);
    // With every slot taken a fetch waits until the storage gives one back.
    std::atomic<bool> waited{false};
    std::thread waiter([&] { waited = pool.WaitForRelease(5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const St::SlotRun held = pool.ReserveSlots(a, kChunk);  // a second use of slot 0
    pool.ReleaseSlots(b);
    waiter.join();
    EXPECT_TRUE(waited.load());
    for (const St::SlotRun& run : taken) pool.ReleaseSlots(run);
    EXPECT_EQ(pool.SlotsInUse(), 1) << "slot 0 still has the queued write's use";
    pool.ReleaseSlots(held);
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

// A fetch that wants a whole digest block waits for a stretch of free slots
// that long: scattered free slots do not end the wait, the release that
// joins them does.
TEST(ChunkBufferPool, AWaitForARunEndsWhenEnoughSlotsInARowAreFree) {
    St::ChunkBufferPool& pool = St::ChunkBufferPool::Instance();
    ASSERT_EQ(pool.SlotsInUse(), 0);
    const St::SlotRun first = pool.AllocateRun(60);
    const St::SlotRun middle = pool.AllocateRun(8);
    const St::SlotRun last = pool.AllocateRun(60);
    // The rest of the pool is taken too.
    std::vector<St::SlotRun> rest;
    while (pool.SlotsInUse() < St::ChunkBufferPool::kCapacity) rest.push_back(pool.AllocateBestRun(127));
    ASSERT_EQ(pool.SlotsInUse(), St::ChunkBufferPool::kCapacity);
    EXPECT_FALSE(pool.WaitForFreeRun(64, 1)) << "nothing is free";
    pool.ReleaseSlots(first);
    EXPECT_TRUE(pool.WaitForFreeRun(60, 1));
    EXPECT_FALSE(pool.WaitForFreeRun(64, 1)) << "60 free slots are not 64 in a row";
    std::atomic<bool> found{false};
    std::thread waiter([&] { found = pool.WaitForFreeRun(64, 5000); });
    pool.ReleaseSlots(middle);
    waiter.join();
    EXPECT_TRUE(found.load());
    const St::SlotRun run = pool.AllocateBestRun(64);
    EXPECT_EQ(run.First(), 0);
    EXPECT_EQ(run.Count(), 64);
    pool.ReleaseSlots(run);
    pool.ReleaseSlots(last);
    for (const St::SlotRun& r : rest) pool.ReleaseSlots(r);
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

class Storage : public StreamingTest::SeamTest {
protected:
    void SetUp() override {
        SeamTest::SetUp();
        ASSERT_TRUE(St::StartStorageThread());
    }
    void TearDown() override {
        ref.Reset();
        St::StopStorageThread();
        SeamTest::TearDown();
    }
    St::StorageEntry* MakeEntry(uint64_t size) {
        St::StorageEntry* entry = St::AcquireStorageEntry(&ref, 4242, false);
        St::LowerStack stack;
        St::SetPartialFile(entry, St::PartialFile::Open(stack.get(), dir.At("f.bin").c_str(), size, 1, nullptr), size);
        return entry;
    }
    // Queues chunk i from pool buffers, as a download does.
    static void Queue(St::StorageEntry* entry, S::StreamingRequest* request, uint64_t i) {
        St::ChunkBufferPool& pool = St::ChunkBufferPool::Instance();
        const St::SlotRun run = pool.AllocateRun(1);
        ASSERT_FALSE(run.Empty());
        std::memset(pool.SlotBuffer(run), static_cast<int>(i & 0xFF), kChunk);
        St::QueueWrite(entry, request, i * kChunk, kChunk, run);
        pool.ReleaseSlots(run);
    }

    Testing::TempDir dir;
    St::StorageEntryRef ref;
};

TEST_F(Storage, EntriesAreLookedUpOrMadeAndGoWithTheirLastReference) {
    St::StorageEntryRef a, b;
    EXPECT_EQ(St::AcquireStorageEntry(&a, 7, true), nullptr);
    St::StorageEntry* made = St::AcquireStorageEntry(&a, 7, false);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->refCount.load(), 1);
    EXPECT_EQ(St::AcquireStorageEntry(&b, 7, true), made);
    EXPECT_TRUE(St::IsPathIdStreamed(7));
    a.Reset();
    EXPECT_TRUE(St::IsPathIdStreamed(7));
    b.Reset();
    EXPECT_FALSE(St::IsPathIdStreamed(7));
    EXPECT_EQ(St::AcquireStorageEntry(&a, 0, false), nullptr);
}

// A plain counter shared by several threads stays exact: every change is
// made under the registry lock, and the storage thread's wake-up at 0 does
// not disturb it.
TEST_F(Storage, APendingCounterChangedFromSeveralThreadsEndsAtZero) {
    int32_t counter = 0;
    EXPECT_TRUE(St::IsPendingCountZero(&counter));
    St::AdjustPendingCount(&counter, false);
    EXPECT_FALSE(St::IsPendingCountZero(&counter));
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Half the threads go up first, half down first, so the
                // counter passes 0 again and again.
                St::AdjustPendingCount(&counter, t % 2 == 1);
                St::AdjustPendingCount(&counter, t % 2 == 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 1);
    EXPECT_FALSE(St::IsPendingCountZero(&counter));
    St::AdjustPendingCount(&counter, true);
    EXPECT_TRUE(St::IsPendingCountZero(&counter));
}

TEST_F(Storage, ABatchStopsAfterPassingItsLimit) {
    St::StorageEntry* entry = MakeEntry(100 * kChunk);
    {
        // Held, so the storage thread waits while the test fills the queue.
        Valdrex::Lock::AutoLock hold(St::RegistryLock());
        for (uint64_t i = 0; i < 100; ++i) Queue(entry, nullptr, i);
        EXPECT_FALSE(St::WriteBatch(entry, St::kStorageBatchBytes));
        EXPECT_EQ(entry->writeQueue.size(), 100u - 65u) << "64 chunks make 1 MiB; the 65th passes it";
        EXPECT_TRUE(entry->partialFile->IsRangeLocal(0, 65 * kChunk));
        EXPECT_FALSE(entry->partialFile->IsChunkPresent(65));
    }
    St::FlushStorageEntry(entry);
    EXPECT_TRUE(entry->writeQueue.empty());
    EXPECT_TRUE(entry->partialFile->IsRangeLocal(0, 100 * kChunk));
    EXPECT_EQ(St::ChunkBufferPool::Instance().SlotsInUse(), 0);
}

TEST_F(Storage, QueuedWritesCompleteTheirRequest) {
    St::StorageEntry* entry = MakeEntry(4 * kChunk);
    S::StreamingRequest* request = S::StreamingRequest::Make(4242, 0, 2 * kChunk);
    EXPECT_EQ(request->State(), S::REQUEST_NEEDS_DOWNLOAD);
    Queue(entry, request, 0);
    Queue(entry, request, 1);
    request->AddRef();
    request->CompleteWrite(false);  // the fetching is done
    EXPECT_EQ(request->Wait(5000), S::REQUEST_LOCAL);
    request->Release();
    // A request for a present range is local at once.
    S::StreamingRequest* local = S::StreamingRequest::Make(4242, kChunk, 10);
    EXPECT_EQ(local->State(), S::REQUEST_LOCAL);
    local->Release();
    S::StreamingRequest* unserved = S::StreamingRequest::Make(999, 0, 10);
    EXPECT_EQ(unserved->State(), S::REQUEST_FETCH_FAILED);
    unserved->Release();
}

TEST_F(Storage, StoppingWithQueuedWritesDropsThemAndFailsTheirRequest) {
    St::StorageEntry* entry = MakeEntry(4 * kChunk);
    S::StreamingRequest* request = S::StreamingRequest::Make(4242, 0, kChunk);
    St::RegistryLock().lock();
    Queue(entry, request, 0);
    // The thread is asked to stop before it can take the lock.
    std::thread stopper([] { St::StopStorageThread(); });
    while (!St::StorageStopRequested()) std::this_thread::yield();
    St::RegistryLock().unlock();
    stopper.join();
    EXPECT_EQ(request->State(), S::REQUEST_WRITE_FAILED) << "the chunk was dropped, not written";
    EXPECT_FALSE(entry->partialFile->IsChunkPresent(0));
    EXPECT_EQ(St::ChunkBufferPool::Instance().SlotsInUse(), 0);
    request->Release();
    // The orphaned entry still closes its file and removes its lock.
    ref.Reset();
    EXPECT_FALSE(Testing::TempDir::Exists(dir.At("f.bin.lock")));
}

}  // namespace
