// The block digests of one checked transfer, computed on the fetch workers
// (fetch_workers.h) as the blocks come in. Blocks are independent, so the
// blocks of every transfer under way (those read ahead among them) wait in
// one queue, and a worker takes as many as the CPU hashes side by side
// (md5_lanes.h), only once that many are queued: a group costs the lanes'
// time however few blocks fill it, so blocks that come faster than one
// core hashes them one at a time share its vector lanes instead of a core
// each, and a machine with few cores to spare hashes each byte at the
// lanes' cost.
//
// The receiving thread adds each block once its data and its digest are in
// (DigestBlockWalker). Once the transfer has ended, the thread that awaits
// it hashes whatever of it is still queued, with the blocks queued before
// and after it in the lanes left over, and waits for what runs (Await); it
// does not help before, since it would only take blocks from idle workers
// and come late to the next transfer. Where there are no workers, it
// hashes every block so. Before the data's buffer is used for anything
// else, Cancel drops what is queued and waits for what runs: after it no
// worker reads the buffer.
//
// Thread safety: Add from the receiving thread only, Await and Cancel from
// the thread that owns the transfer, after the transfer's end; workers run
// the blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class BlockChecks : public std::enable_shared_from_this<BlockChecks> {
public:
    // Room for `capacity` blocks; a transfer that brings more fails.
    static std::shared_ptr<BlockChecks> Make(size_t capacity);
    BlockChecks(const BlockChecks&) = delete;
    BlockChecks& operator=(const BlockChecks&) = delete;

    // The next block: `length` bytes at `data`, which must stay unchanged
    // until Await or Cancel, and its digest as 32 hexadecimal characters.
    // It is queued for the workers (where there are any).
    void Add(const char* data, size_t length, const char* hex);
    // The transfer brought something that is not a block (more than the
    // data buffer holds): it cannot match.
    void Fail() { m_failed.store(true, std::memory_order_relaxed); }
    // Every block added is hashed (here, when no worker took it); true
    // when `expected` blocks were added, nothing failed and each matched.
    bool Await(size_t expected);
    // Drops the blocks not taken up yet and waits for those being hashed.
    void Cancel();

    // For tests: the groups hashed side by side, and the blocks in them,
    // in all.
    static uint64_t GroupsHashed();
    static uint64_t BlocksHashed();

private:
    enum State : uint8_t { kQueued, kRunning, kDone, kDropped };
    struct Slot {
        const char* data = nullptr;
        size_t length = 0;
        uint8_t expected[16] = {};
        bool readable = false;  // the digest characters were hexadecimal
        bool matched = false;   // written by whoever hashes it, before kDone
        std::atomic<uint8_t> state{kQueued};
    };

    explicit BlockChecks(size_t capacity);
    size_t Added() const { return m_added.load(std::memory_order_acquire); }
    // A worker's task: takes the blocks queued by every transfer, as many
    // as are hashed side by side (md5_lanes.h), and hashes them together.
    static void HashPending();
    // Blocks added and not yet taken by a worker, of every transfer, in
    // the order they came (block_checks.cpp).
    struct PendingBlock {
        std::shared_ptr<BlockChecks> owner;
        size_t index;
    };
    struct PendingQueue;
    static PendingQueue& Pending();
    // A group's worth of blocks is queued; the queue's lock is held.
    static bool GroupQueued(PendingQueue& pending);
    // Moves the blocks queued first into `taken` (those still to be hashed)
    // until it holds as many as the lanes; the queue's lock is held.
    static void TakeQueued(PendingQueue& pending, std::vector<PendingBlock>* taken);
    // Hashes the taken blocks side by side and settles each.
    static void HashGroup(const std::vector<PendingBlock>& group);
    // Claims a queued slot; false when somebody else had it or it was dropped.
    bool Take(size_t index);
    // The slot's digest is in: it is compared, and the slot done.
    void Settle(size_t index, const uint8_t digest[16]);
    // Waits until no slot below `count` is queued or running.
    void AwaitSettled(size_t count);

    const size_t m_capacity;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<size_t> m_added{0};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_settled;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
