#include "streaming/transport/block_checks.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "streaming/transport/fetch_workers.h"

#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {

std::shared_ptr<BlockChecks> BlockChecks::Make(size_t capacity) {
    return std::shared_ptr<BlockChecks>(new BlockChecks(capacity));
}

BlockChecks::BlockChecks(size_t capacity) : m_capacity(capacity), m_slots(new Slot[capacity]) {}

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
    // The task's reference keeps the slots while it waits in the queue,
    // after this transfer may have checked the block itself and ended.
    std::shared_ptr<BlockChecks> self = shared_from_this();
    if (!FetchWorkers::Instance().Submit([self, index] { self->Claim(index); })) Claim(index);
}

bool BlockChecks::Claim(size_t index) {
    uint8_t queued = kQueued;
    if (!m_slots[index].state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire)) return false;
    Check(index);
    return true;
}

void BlockChecks::Check(size_t index) {
    Slot& slot = m_slots[index];
    uint8_t digest[16];
    Hash::MD5(digest, slot.data, slot.length);
    slot.matched = slot.readable && std::memcmp(digest, slot.expected, sizeof digest) == 0;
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
    for (size_t i = 0; i < added; ++i) Claim(i);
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
