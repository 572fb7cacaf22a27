// One range fetch of the streaming transport that can be started before it
// is awaited: Start hands the first request to the URL thread when the
// bytes can be received in place (a pool buffer that may hold anything
// after a failure, one part, whole blocks), and returns at once; the caller
// checks an earlier fetch's blocks meanwhile. Finish awaits it, has the
// block digests checked (on the fetch workers as the blocks come, which the
// calling thread helps, or on the calling thread where there are none) and
// retries or fails over exactly as DownloadRangeBySource, which is Finish
// without Start. Any other fetch ("file://", several parts, a piece inside
// a block) runs whole in Finish.
//
// Thread safety: one thread starts a fetch, then it or another one (handed
// over under a lock) finishes it. The URL thread only routes bytes into the
// destination and digest array, and hands finished blocks to the workers,
// meanwhile. The request and the destination must outlive the fetch; no
// worker reads the destination once Finish has returned or the fetch is
// gone.
#pragma once

#include "streaming/transport/transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class TransportHttpCallback;

class RangeFetch {
public:
    RangeFetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, uint32_t count);
    // A started request that was never finished is stopped and awaited.
    ~RangeFetch();
    RangeFetch(const RangeFetch&) = delete;
    RangeFetch& operator=(const RangeFetch&) = delete;

    void Start();
    // True when all `count` bytes are in the destination, every block checked.
    bool Finish();
    bool Started() const { return m_started; }
    // From the thread that started it (or, before any start, from any
    // thread), while another may finish it: the fetch is not wanted any
    // more; one not yet started never starts, a transfer under way stops at
    // its next block and no retry follows, so Finish soon fails.
    void Abandon();
    bool Abandoned() const { return m_abandoned.load(); }

    // The first request has ended, or none runs.
    bool Ended() const;

    // For tests: how often the threads awaiting fetches have woken before
    // the transfer they await ended, in all.
    static uint64_t Wakeups();

private:
    // The first request was handed to the URL thread and Finish has not run.
    bool Running() const;
    bool Plan();
    bool FinishHttp();

    const TransportRequest& m_request;
    char* const m_destination;
    const int64_t m_fileSize;
    const int64_t m_offset;
    const uint32_t m_count;
    std::vector<PlannedPart> m_parts;
    int64_t m_skip = 0;
    int64_t m_widened = 0;  // data bytes of the whole blocks fetched
    bool m_direct = false;
    bool m_started = false;     // the first attempt runs on the URL thread
    bool m_startedOk = false;   // ... and was handed over
    bool m_finished = false;
    std::atomic<bool> m_abandoned{false};
    std::unique_ptr<TransportHttpCallback> m_callback;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
