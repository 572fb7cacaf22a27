// The fixed pool of 512 chunk buffers (8 MiB with 16 KiB chunks) that every
// download fills before the storage thread writes it: memory in flight is
// bounded by the pool. It holds two runs of the longest kind in flight and
// two more waiting to be written, so that receiving, checking and storing
// overlap. Buffers are handed out as runs of consecutive slots
// (SlotRun), each slot with a use count (the fetch's use and the queued
// write's use), free again when its count reaches 0.
//
// Thread safety: one mutex; taken inside the storage registry's lock where
// both are needed, never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Valdrex {
namespace Storage {

// Bits 0-8 the first slot, bits 9-15 the number of slots (at most 127);
// 0 = none.
struct SlotRun {
    uint16_t bits = 0;

    static SlotRun Make(int32_t first, int32_t count) {
        return SlotRun{static_cast<uint16_t>((first & 0x1FF) | (count & 0x7F) << 9)};
    }
    int32_t First() const { return bits & 0x1FF; }
    int32_t Count() const { return bits >> 9 & 0x7F; }
    bool Empty() const { return Count() == 0; }
};

class ChunkBufferPool {
public:
    static constexpr int32_t kCapacity = 512;
    static constexpr int32_t kMaxRun = 127;

    static ChunkBufferPool& Instance();

    // n free slots in a row from the first stretch long enough, or none.
    SlotRun AllocateRun(int32_t n);
    // The longest run of free slots up to n, or none.
    SlotRun AllocateBestRun(int32_t n);
    // Waits up to `timeoutMs` for a slot to be given back; true when one was.
    bool WaitForRelease(uint32_t timeoutMs);
    // Waits up to `timeoutMs` until n slots in a row are free; true when
    // they are.
    bool WaitForFreeRun(int32_t n, uint32_t timeoutMs);
    void ReleaseSlots(SlotRun run);
    // One use more on each of ceil(length / slot size) slots from the run's
    // first; none for a length of 0.
    SlotRun ReserveSlots(SlotRun base, int32_t length);
    uint8_t* SlotBuffer(SlotRun run);
    int32_t SlotsInUse();
    int32_t PeakSlotsInUse();
    int32_t SlotBytes() const { return m_slotBytes; }

private:
    ChunkBufferPool();
    SlotRun Allocate(int32_t n, bool best);
    bool HasFreeRunLocked(int32_t n) const;

    const int32_t m_slotBytes;
    std::unique_ptr<uint8_t[]> m_buffer;
    std::mutex m_mutex;
    std::condition_variable m_released;
    uint8_t m_uses[kCapacity] = {};
    int32_t m_inUse = 0;
    int32_t m_peak = 0;
};

// Gives a run back when it goes out of scope unless kept.
class SlotRunGuard {
public:
    explicit SlotRunGuard(SlotRun run) : m_run(run) {}
    ~SlotRunGuard() {
        if (!m_kept && !m_run.Empty()) ChunkBufferPool::Instance().ReleaseSlots(m_run);
    }
    SlotRunGuard(const SlotRunGuard&) = delete;
    SlotRunGuard& operator=(const SlotRunGuard&) = delete;
    void Keep() { m_kept = true; }

private:
    SlotRun m_run;
    bool m_kept = false;
};

}  // namespace Storage
}  // namespace Valdrex
