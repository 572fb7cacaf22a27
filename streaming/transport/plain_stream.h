// One request for a long stretch of a plain file, driven by the thread
// that reads the file in ranges: each block of the answer is copied
// straight into the reader's destination while the reader waits for it,
// and the rest of the body is held back (in the socket, and at most one
// block here) while the reader does other work. One thread and one copy
// per byte, as a single download would take, and one request per stretch
// instead of one per range.
//
// It asks the best-ranked server of the request's list. A server that has
// not answered within the list's fail-over wait is left, as a download over
// the list leaves it: it counts an attempt and a time-out, and the stream
// starts again on the next server by rank (nothing of the stretch came
// yet). Nothing else is counted in the list's statistics. An answer that
// ends early, fails or is not the stretch asked only ends the stream: what
// came is in place, and the reader fetches the rest as any fetch would.
//
// Thread safety: one thread makes, reads and destroys it.
#pragma once

#include "core/url/url_download.h"
#include "streaming/transport/transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class PlainStream final : public URL::DownloadCallback {
public:
    PlainStream() = default;
    // A request under way is cancelled; its connection is not reused.
    ~PlainStream() override;
    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;

    // Asks [offset, offset + length) of the request's file. False when no
    // request could be made (no server, or a URL that does not parse).
    bool Start(const TransportRequest& request, int64_t offset, int64_t length);
    // Fills `destination` with the next `count` bytes of the stretch,
    // waiting for them; false when the answer ended, failed or was stopped
    // by a quit first. `*taken` bytes came either way and are in place.
    bool Read(char* destination, uint32_t count, uint32_t* taken);
    // Every server was left for keeping silent past the fail-over wait.
    bool LeftSilent() const { return m_silent; }
    // Where the stretch starts, where the next Read starts, and where the
    // stretch ends.
    int64_t Begin() const { return m_offset; }
    int64_t Position() const { return m_offset + static_cast<int64_t>(m_delivered); }
    int64_t End() const { return m_offset + static_cast<int64_t>(m_length); }

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override {
        m_httpStatus = status;
        m_answered = true;
    }
    bool OnContentRange(const char* text) override;
    uint32_t GetTimeoutMs() override { return m_timeoutMs; }
    std::pair<int64_t, int64_t> GetRange() override;
    const Headers* GetHeaders() override { return &m_headers; }
    Cookie GetCookie() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return false; }
    void Wait() override {}
    bool HoldsData() override { return m_target == nullptr || m_filled == m_room; }
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(URL::DownloadStatus status) override;

private:
    // Copies out of the block kept from the last answer block that did
    // not fit; true when the destination is full.
    bool TakeKept();
    // Starts the request on the next server by rank; false when none is left
    // or none could be asked.
    bool StartNextServer();
    // The server asked has not answered and the fail-over wait is over: it
    // is left (counted a time-out) for the next one. False when none is left.
    bool FailOver();

    struct Server {
        std::string base;
        std::string host;
    };

    URL::ServerList* m_servers = nullptr;  // one reference held
    std::string m_remotePath;
    std::vector<Server> m_ranked;  // by score, the best first
    size_t m_next = 0;             // of m_ranked, the next to ask
    std::string m_asked;           // the base URL of the server asked
    uint64_t m_askedAtNs = 0;
    uint32_t m_failoverMs = 0;
    bool m_answered = false;       // the server asked has sent its status
    bool m_silent = false;
    std::unique_ptr<URL::ThreadTransfer> m_transfer;
    Headers m_headers;
    std::string m_cookieName;
    std::string m_cookieValue;
    uint32_t m_timeoutMs = 0;
    int64_t m_offset = 0;
    uint64_t m_length = 0;
    uint64_t m_received = 0;   // answer bytes taken (in place or kept)
    uint64_t m_delivered = 0;  // bytes handed to readers
    int m_httpStatus = 0;
    bool m_full = false;       // more came than the stretch holds
    // The destination of the Read under way; null between reads.
    char* m_target = nullptr;
    size_t m_room = 0;
    size_t m_filled = 0;
    std::vector<char> m_kept;  // the end of the block that did not fit
    size_t m_keptAt = 0;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
