// The download callback of one range fetch: keeps at most the bytes of the
// range in the fetching thread's receive string, stops a transfer that
// brings more, and signals its event at completion. A 200 answer (the
// server ignored the Range) is taken only for a range that starts at byte
// 0, since its body starts there; otherwise its data is refused. A 206
// answer must say in Content-Range that it holds exactly the range asked,
// or it is refused: a block's digest does not tie it to its place in the
// file. (Fewer bytes than the range holds fail the try as a short answer.)
// With
// block digests to check, it only routes the bytes as they come (the data
// in the receive string or straight in the destination, the digests beside
// it) and hands each finished block to the fetch workers (BlocksMatched),
// or the thread that awaits the fetch checks them (DigestsMatched).
#pragma once

#include "core/lock/event.h"
#include "core/url/url_download.h"
#include "streaming/transport/digest_block_walker.h"
#include "streaming/transport/receive_sink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace Transport {

// The calling thread's receive string, reused by every fetch of the thread.
std::string& ThreadReceiveBuffer();

// A 206 answer's Content-Range field ("bytes first-last/complete") names
// exactly [first, last]. A partial answer for another range would put its
// bytes where the asked range belongs, with digests that still match.
bool ContentRangeIs(const char* text, int64_t first, int64_t last);

class TransportHttpCallback : public URL::DownloadCallback {
public:
    // Empties `receive` and reserves `reserve` bytes in it; the time-out,
    // cookie and synchronous setting are taken from the settings now.
    TransportHttpCallback(std::string* receive, size_t reserve);
    ~TransportHttpCallback() override;
    TransportHttpCallback(const TransportHttpCallback&) = delete;
    TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override;
    bool OnContentRange(const char* text) override;
    uint32_t GetTimeoutMs() override;
    std::pair<int64_t, int64_t> GetRange() override { return {m_first, m_last}; }
    bool IsCancelled() override;
    bool IsSynchronous() override { return m_synchronous; }
    void Wait() override;
    Cookie GetCookie() override;
    bool OnConnected(const char* address, int port, const char* localAddress, int localPort) override;
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(URL::DownloadStatus status) override;
    // A server of the list is asked: the connection of an earlier server
    // is not this request's.
    void OnServerRequest(const std::string& url) override;

    void SetRange(int64_t first, int64_t last);
    void SetCookie(const std::string& name, const std::string& value);
    void SetTimeoutMs(uint32_t milliseconds) { m_timeoutMs = milliseconds; }
    // Every answer carries a digest after each block of `md5size` data
    // bytes (0: none): they are checked on arrival and stripped.
    void CheckDigests(int32_t md5size) { m_md5size = md5size; }
    // From the next Reset on, the blocks, at most `blocks` of them, are
    // hashed on the fetch workers as each one comes in (0: after the
    // transfer). The data must then be received where it never moves: in
    // place, or in a receive string reserved for all of it.
    void CheckBlocksOnWorkers(size_t blocks) { m_checkBlocks = blocks; }
    // The data bytes go straight to `bytes` (at most `capacity`) instead
    // of the receive string.
    void ReceiveInto(char* bytes, size_t capacity) { m_sink.UseBuffer(bytes, capacity); }
    const ReceiveSink& Sink() const { return m_sink; }
    // The blocks of the request under way are checked on the workers.
    bool ChecksOnWorkers() const { return m_checks != nullptr; }
    // Stops checking blocks on the workers: none of them reads the data
    // after it (for the thread that owns the fetch, after the completion).
    void CancelChecks();
    // Empties the receive string, zeroes the count, clears the flags, and
    // puts fresh block checks in place of the last request's. Called before
    // every request.
    void Reset();
    // The transfer under way stops at its next block (it is not wanted).
    void Abandon() { m_abandoned.store(true); }

    // The request under way has ended (read without the completion event).
    bool Ended() const { return m_ended.load(std::memory_order_acquire); }
    // Awaits the completion of the request under way and takes its event.
    // A quit abandons the request, which then has a short grace to end; a
    // request silent for its idle time-out and that grace, which its own
    // time-out should have ended, is abandoned too. False when it has not
    // ended: it keeps the callback (and the destination) to itself.
    bool AwaitCompletion();
    // For a thread that works on the bytes while they arrive: sleeps until
    // at least `bytes` are in the sink or the request has ended (true), or
    // until a quit or a silence that AwaitCompletion does not wait out
    // (false: await the completion then). At once when any is so already.
    // The receiving thread looks for a sleeper after each block, and wakes
    // it only once that many are there.
    bool AwaitProgress(size_t bytes);

    // Read by the fetching thread after the completion event.
    uint32_t Received() const { return m_received; }
    bool Succeeded() const { return m_success; }
    URL::DownloadStatus Status() const { return m_status; }
    int HttpStatus() const { return m_httpStatus; }
    // The address and port the request went to last; empty before a connection.
    const std::string& Server() const { return m_server; }
    // The URL the request went to last over a server list; empty for a
    // request made directly.
    const std::string& RequestUrl() const { return m_requestUrl; }
    // For a request that timed out: how long nothing had come.
    uint64_t SilentMs() const { return m_silentMs; }
    Lock::Event& Completion() { return m_completion; }
    // With digests to check: the whole range came and every block matched
    // (hashes the blocks now, on the calling thread).
    bool DigestsMatched() const { return m_walking && m_walker.Matched(); }
    // With blocks checked on the workers: the whole range came with a
    // digest after each block, and each block matched (awaits the checks,
    // running those no worker took on the calling thread).
    bool BlocksMatched();
    // The whole range came with a digest after each block; the digests
    // (read after the completion event).
    bool DigestsArrived() const { return m_walking && m_walker.Arrived(); }
    const std::string& Digests() const { return m_walker.Digests(); }

private:
    // When the request under way has been silent for longer than its own
    // idle time-out should let it be.
    uint64_t SilenceDeadline();

    ReceiveSink m_sink;
    std::string m_cookieName;
    std::string m_cookieValue;
    uint32_t m_received = 0;
    int64_t m_first = -1;
    int64_t m_last = -1;
    uint32_t m_timeoutMs;
    bool m_synchronous;
    Lock::Event m_completion;
    std::atomic<bool> m_ended{false};
    Lock::Event m_progress;
    std::atomic<bool> m_progressWanted{false};
    std::atomic<size_t> m_progressAt{0};  // the bytes the sleeper waits for
    bool m_full = false;
    std::atomic<bool> m_abandoned{false};
    URL::DownloadStatus m_status = URL::DOWNLOAD_SUCCESS;
    bool m_success = false;
    int m_httpStatus = 0;
    std::string m_server;
    std::string m_requestUrl;
    // The request's start or its last byte, on the run clock; written on
    // the URL thread, read by the waiting one.
    std::atomic<uint64_t> m_lastActivityNs{0};
    uint64_t m_silentMs = 0;
    int32_t m_md5size = 0;
    bool m_walking = false;
    DigestBlockWalker m_walker;
    size_t m_checkBlocks = 0;
    std::shared_ptr<BlockChecks> m_checks;  // made anew for every request
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
