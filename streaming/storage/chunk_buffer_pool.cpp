/*
 * Shares one block of memory out among downloads by counting the uses of each slot. A new run has
 * one use per slot, ReserveSlots adds another and ReleaseSlots takes one away; a slot back at zero
 * can be allocated again, and waiting threads are woken. Allocation never waits for a slot: a
 * caller that gets an empty run waits separately and then tries again.
 */
#include "streaming/storage/chunk_buffer_pool.h"

#include "core/util/run_control.h"
#include "streaming/partial/chunk_size.h"

#include <algorithm>

namespace Valdrex {
namespace Storage {

ChunkBufferPool& ChunkBufferPool::Instance() {
    // Never deleted, so that threads still running at exit keep valid buffers.
    static ChunkBufferPool* pool = new ChunkBufferPool;
    return *pool;
}

ChunkBufferPool::ChunkBufferPool()
    : m_slotBytes(kMaxChunkSize), m_buffer(new uint8_t[static_cast<size_t>(kCapacity) * kMaxChunkSize]) {}

SlotRun ChunkBufferPool::Allocate(int32_t n, bool best) {
    // A SlotRun has seven bits for its count, so asking for 200 slots gives at most 127; callers
    // must go by the Count() they get.
    n = std::min(n, kMaxRun);
    if (n <= 0) return {};
    std::lock_guard<std::mutex> hold(m_mutex);
    int32_t bestFirst = -1, bestCount = 0;
    // With n = 4, slots 0-1 and 3-6 free and slot 2 in use, the scan notes the 2 at slot 0, then
    // takes the 4 at slot 3 and stops. If slot 6 and all after it were in use, AllocateBestRun
    // would get 3-5 and AllocateRun nothing.
    for (int32_t i = 0; i < kCapacity;) {
        if (m_uses[i] != 0) {
            ++i;
            continue;
        }
        if (!best && kCapacity - i < n) break;
        int32_t j = i;
        while (j < kCapacity && m_uses[j] == 0 && j - i < n) ++j;
        if (j - i > bestCount) {
            bestFirst = i;
            bestCount = j - i;
        }
        if (bestCount == n) break;
        i = j;
    }
    if (bestFirst < 0 || (!best && bestCount < n)) return {};
    for (int32_t k = bestFirst; k < bestFirst + bestCount; ++k) m_uses[k] = 1;
    m_inUse += bestCount;
    m_peak = std::max(m_peak, m_inUse);
    return SlotRun::Make(bestFirst, bestCount);
}

SlotRun ChunkBufferPool::AllocateRun(int32_t n) { return Allocate(n, false); }
SlotRun ChunkBufferPool::AllocateBestRun(int32_t n) { return Allocate(n, true); }

bool ChunkBufferPool::WaitForRelease(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_inUse < kCapacity) return true;
    // A quit ends the wait at once.
    return RunControl::WaitUntil(hold, m_released, RunControl::DeadlineIn(timeoutMs),
                                 [this] { return m_inUse < kCapacity; }) == RunControl::WaitEnd::kDone;
}

bool ChunkBufferPool::HasFreeRunLocked(int32_t n) const {
    int32_t free = 0;
    for (int32_t i = 0; i < kCapacity; ++i) {
        free = m_uses[i] == 0 ? free + 1 : 0;
        if (free >= n) return true;
    }
    return false;
}

bool ChunkBufferPool::WaitForFreeRun(int32_t n, uint32_t timeoutMs) {
    n = std::max(1, std::min(n, kMaxRun));
    std::unique_lock<std::mutex> hold(m_mutex);
    return RunControl::WaitUntil(hold, m_released, RunControl::DeadlineIn(timeoutMs),
                                 [&] { return HasFreeRunLocked(n); }) == RunControl::WaitEnd::kDone;
}

void ChunkBufferPool::ReleaseSlots(SlotRun run) {
    if (run.Empty()) return;
    bool freed = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (int32_t k = run.First(); k < run.First() + run.Count() && k < kCapacity; ++k) {
            // A count of 0 is skipped: taking 1 from it would wrap to 255 and the slot would seem
            // in use.
            if (m_uses[k] == 0) continue;
            if (--m_uses[k] == 0) {
                --m_inUse;
                freed = true;
            }
        }
    }
    if (freed) m_released.notify_all();
}

SlotRun ChunkBufferPool::ReserveSlots(SlotRun base, int32_t length) {
    if (length <= 0 || base.Empty()) return {};
    // Rounds up: with 16 KiB slots, 40000 bytes need 3. The caller must still hold the base run,
    // as m_inUse is not raised here.
    const int32_t count = std::min((length + m_slotBytes - 1) / m_slotBytes, base.Count());
    std::lock_guard<std::mutex> hold(m_mutex);
    for (int32_t k = base.First(); k < base.First() + count; ++k) ++m_uses[k];
    return SlotRun::Make(base.First(), count);
}

uint8_t* ChunkBufferPool::SlotBuffer(SlotRun run) {
    return m_buffer.get() + static_cast<size_t>(run.First()) * static_cast<size_t>(m_slotBytes);
}

int32_t ChunkBufferPool::SlotsInUse() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_inUse;
}

int32_t ChunkBufferPool::PeakSlotsInUse() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_peak;
}

}  // namespace Storage
}  // namespace Valdrex
