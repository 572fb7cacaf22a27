#include "streaming/transport/block_checks.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/hash/md5_lanes.h"
#include "core/thread/thread.h"
#include "streaming/transport/fetch_workers.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

std::shared_ptr<BlockChecks> BlockChecks::Make(size_t capacity) {
    return std::shared_ptr<BlockChecks>(new BlockChecks(capacity));
}

BlockChecks::BlockChecks(size_t capacity) : m_capacity(capacity), m_slots(new Slot[capacity]) {}

namespace {

// Blocks added and not yet taken by a worker, of every transfer, in the
// order they came: a worker takes as many as the CPU hashes side by side.
struct PendingBlock {
    std::shared_ptr<BlockChecks> owner;
    size_t index;
};
struct PendingQueue {
    std::mutex mutex;
    std::deque<PendingBlock> blocks;
    int hashing = 0;  // tasks hashing now
};
// Never destroyed: the workers use it until the process ends.
PendingQueue& Pending() {
    static PendingQueue* queue = new PendingQueue;
    return *queue;
}

// With sixteen lanes one core hashes about as fast as seven one block at a
// time (bench/hash_bench), so half the cores keep up with a local network
// and leave the rest to the threads that receive; narrower lanes need
// every worker.
int MaxHashing() {
    static const int most = [] {
        const int workers = std::max(1, FetchWorkers::Instance().Count());
        if (Hash::MD5LaneWidth() < 16) return workers;
        return std::clamp(Thread::GetCpuCount() / 2, 1, workers);
    }();
    return most;
}

}  // namespace

void BlockChecks::Add(const char* data, size_t length, const char* hex) {
    const size_t index = m_added.load(std::memory_order_relaxed);
    if (index >= m_capacity) {
        Fail();
        return;
    }
    Slot& slot = m_slots[index];
    slot.data = data;
    slot.length = length;
    slot.readable = Hex::ToDigest(slot.expected, hex, 32) != nullptr;
    slot.state.store(kQueued, std::memory_order_relaxed);
    m_added.store(index + 1, std::memory_order_release);
    FetchWorkers& workers = FetchWorkers::Instance();
    if (!workers.Running()) {
        // None in this process: hashed here, as the bytes come.
        if (!Take(index)) return;
        uint8_t digest[16];
        Hash::MD5(digest, slot.data, slot.length);
        Settle(index, digest);
        return;
    }
    // The queue's reference keeps the slots while the block waits, after
    // this transfer may have checked the block itself and ended.
    {
        PendingQueue& pending = Pending();
        std::lock_guard<std::mutex> hold(pending.mutex);
        pending.blocks.push_back({shared_from_this(), index});
    }
    workers.Submit(&BlockChecks::HashPending);
}

void BlockChecks::HashPending() {
    // Each task takes what is queued, as many as the lanes hash at once,
    // until nothing is; at most MaxHashing() tasks hash at a time, so
    // blocks that come fast queue up for the lanes instead of taking a
    // core each from the threads that receive them.
    PendingQueue& pending = Pending();
    for (;;) {
        std::vector<PendingBlock> taken;
        {
            std::lock_guard<std::mutex> hold(pending.mutex);
            if (pending.hashing >= MaxHashing()) return;
            const size_t width = Hash::MD5LaneWidth();
            while (!pending.blocks.empty() && taken.size() < width) {
                PendingBlock& next = pending.blocks.front();
                // A block its transfer hashed itself, or dropped, is skipped.
                if (next.owner->Take(next.index)) taken.push_back(std::move(next));
                pending.blocks.pop_front();
            }
            if (taken.empty()) return;
            ++pending.hashing;
        }
        std::vector<Hash::MD5Value> digests(taken.size());
        std::vector<Hash::MD5Lane> lanes(taken.size());
        for (size_t i = 0; i < taken.size(); ++i) {
            const Slot& slot = taken[i].owner->m_slots[taken[i].index];
            lanes[i] = {slot.data, slot.length, digests[i].data()};
        }
        Hash::MD5Lanes(lanes.data(), lanes.size());
        for (size_t i = 0; i < taken.size(); ++i) taken[i].owner->Settle(taken[i].index, digests[i].data());
        std::lock_guard<std::mutex> hold(pending.mutex);
        --pending.hashing;
    }
}

bool BlockChecks::Take(size_t index) {
    uint8_t queued = kQueued;
    return m_slots[index].state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire);
}

void BlockChecks::Settle(size_t index, const uint8_t digest[16]) {
    Slot& slot = m_slots[index];
    slot.matched = slot.readable && std::memcmp(digest, slot.expected, 16) == 0;
    {
        // Under the lock, so that a waiter between its look and its sleep
        // cannot miss the change.
        std::lock_guard<std::mutex> hold(m_mutex);
        slot.state.store(kDone, std::memory_order_release);
    }
    m_settled.notify_all();
}

void BlockChecks::AwaitSettled(size_t count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        const Slot& slot = m_slots[i];
        m_settled.wait(hold, [&slot] {
            const uint8_t state = slot.state.load(std::memory_order_acquire);
            return state == kDone || state == kDropped;
        });
    }
}

bool BlockChecks::Await(size_t expected) {
    const size_t added = Added();
    // What no worker took yet is hashed here, side by side.
    std::vector<size_t> mine;
    for (size_t i = 0; i < added; ++i)
        if (Take(i)) mine.push_back(i);
    if (!mine.empty()) {
        std::vector<Hash::MD5Value> digests(mine.size());
        std::vector<Hash::MD5Lane> lanes(mine.size());
        for (size_t i = 0; i < mine.size(); ++i)
            lanes[i] = {m_slots[mine[i]].data, m_slots[mine[i]].length, digests[i].data()};
        Hash::MD5Lanes(lanes.data(), lanes.size());
        for (size_t i = 0; i < mine.size(); ++i) Settle(mine[i], digests[i].data());
    }
    AwaitSettled(added);
    if (m_failed.load(std::memory_order_relaxed) || added != expected) return false;
    for (size_t i = 0; i < added; ++i)
        if (m_slots[i].state.load(std::memory_order_acquire) != kDone || !m_slots[i].matched) return false;
    return true;
}

void BlockChecks::Cancel() {
    const size_t added = Added();
    for (size_t i = 0; i < added; ++i) {
        uint8_t queued = kQueued;
        m_slots[i].state.compare_exchange_strong(queued, kDropped, std::memory_order_acq_rel);
    }
    AwaitSettled(added);
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
