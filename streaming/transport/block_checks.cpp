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

struct BlockChecks::PendingQueue {
    std::mutex mutex;
    std::deque<PendingBlock> blocks;
    int hashing = 0;  // tasks hashing now
};

// Never destroyed: the workers use it until the process ends.
BlockChecks::PendingQueue& BlockChecks::Pending() {
    static PendingQueue* queue = new PendingQueue;
    return *queue;
}

namespace {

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
    // None in this process: the thread that awaits the transfer hashes its
    // blocks, side by side, once it has ended.
    if (!workers.Running()) return;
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
    // Each task takes a whole group of what is queued, as many as the lanes
    // hash at once, until fewer are queued; at most MaxHashing() tasks hash
    // at a time, so blocks that come fast queue up for the lanes instead of
    // taking a core each from the threads that receive them. A group costs
    // the lanes' time however few blocks it has, so fewer wait for more to
    // come, or for the thread that awaits their transfer (Await).
    PendingQueue& pending = Pending();
    for (;;) {
        std::vector<PendingBlock> taken;
        {
            std::lock_guard<std::mutex> hold(pending.mutex);
            if (pending.hashing >= MaxHashing() || !GroupQueued(pending)) return;
            TakeQueued(pending, &taken);
            if (taken.empty()) return;
            ++pending.hashing;
        }
        HashGroup(taken);
        std::lock_guard<std::mutex> hold(pending.mutex);
        --pending.hashing;
    }
}

bool BlockChecks::GroupQueued(PendingQueue& pending) {
    // Blocks their transfer took itself, or dropped, still stand in the
    // queue: they are not counted.
    auto queued = [](const PendingBlock& block) {
        return block.owner->m_slots[block.index].state.load(std::memory_order_acquire) == kQueued;
    };
    while (!pending.blocks.empty() && !queued(pending.blocks.front())) pending.blocks.pop_front();
    const size_t width = Hash::MD5LaneWidth();
    size_t count = 0;
    for (const PendingBlock& block : pending.blocks)
        if (queued(block) && ++count == width) return true;
    return false;
}

void BlockChecks::TakeQueued(PendingQueue& pending, std::vector<PendingBlock>* taken) {
    const size_t width = Hash::MD5LaneWidth();
    while (!pending.blocks.empty() && taken->size() < width) {
        PendingBlock& next = pending.blocks.front();
        // A block its transfer hashed itself, or dropped, is skipped.
        if (next.owner->Take(next.index)) taken->push_back(std::move(next));
        pending.blocks.pop_front();
    }
}

namespace {
std::atomic<uint64_t> g_groups{0};
std::atomic<uint64_t> g_blocks{0};
}  // namespace

uint64_t BlockChecks::GroupsHashed() { return g_groups.load(std::memory_order_relaxed); }
uint64_t BlockChecks::BlocksHashed() { return g_blocks.load(std::memory_order_relaxed); }

void BlockChecks::HashGroup(const std::vector<PendingBlock>& group) {
    g_groups.fetch_add(1, std::memory_order_relaxed);
    g_blocks.fetch_add(group.size(), std::memory_order_relaxed);
    std::vector<Hash::MD5Value> digests(group.size());
    std::vector<Hash::MD5Lane> lanes(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
        const Slot& slot = group[i].owner->m_slots[group[i].index];
        lanes[i] = {slot.data, slot.length, digests[i].data()};
    }
    Hash::MD5Lanes(lanes.data(), lanes.size());
    for (size_t i = 0; i < group.size(); ++i) group[i].owner->Settle(group[i].index, digests[i].data());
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
    // What no worker took yet is hashed here, side by side, with the
    // blocks queued first (other transfers', read ahead) in the lanes
    // that would idle otherwise.
    std::vector<PendingBlock> group;
    for (size_t i = 0; i < added; ++i) {
        if (!Take(i)) continue;
        if (group.size() == Hash::MD5LaneWidth()) {
            HashGroup(group);
            group.clear();
        }
        group.push_back({shared_from_this(), i});
    }
    if (!group.empty()) {
        if (FetchWorkers::Instance().Running()) {
            PendingQueue& pending = Pending();
            std::lock_guard<std::mutex> hold(pending.mutex);
            TakeQueued(pending, &group);
        }
        HashGroup(group);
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
