#include "streaming/transport/read_ahead.h"

#include "core/util/run_control.h"
#include "streaming/transport/transport_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {

bool ReadAhead::FileKey::operator==(const FileKey& other) const {
    return servers == other.servers && checked == other.checked && md5size == other.md5size &&
           splitsize == other.splitsize && maxretry == other.maxretry && fileSize == other.fileSize &&
           url == other.url && remotePath == other.remotePath;
}

ReadAhead::~ReadAhead() { Drop(); }

ReadAhead::FileKey ReadAhead::KeyOf(const TransportRequest& request, int64_t fileSize) {
    FileKey key;
    key.url = request.url;
    key.remotePath = request.remotePath;
    key.servers = request.servers;
    key.checked = request.transport != nullptr;
    if (request.transport) {
        key.md5size = request.transport->md5size;
        key.splitsize = request.transport->splitsize;
    }
    key.maxretry = request.maxretry;
    key.fileSize = fileSize;
    return key;
}

void ReadAhead::Drop() {
    // The fetch's destructor stops its transfer and awaits it, so the URL
    // thread is done with the buffer before it goes.
    m_ahead.clear();
    m_spare.clear();
    m_stream.reset();
    m_noStream = false;
    m_end = -1;
}

size_t ReadAhead::Pending() const {
    size_t pending = 0;
    for (const auto& window : m_ahead) pending += window->End() > m_end;
    return pending + (m_stream && m_stream->End() > m_end);
}

int64_t ReadAhead::NextOffset() const { return m_ahead.empty() ? m_end : std::max(m_end, m_ahead.back()->End()); }

void ReadAhead::Retire() {
    while (!m_ahead.empty() && m_ahead.front()->End() <= m_end) {
        // The last window passed may have all its bytes while its request
        // is not done yet: stopped now, its connection would be closed
        // instead of kept for the next request. It waits for a later call.
        const bool latest = m_ahead.size() == 1 || m_ahead[1]->End() > m_end;
        if (latest && !m_ahead.front()->fetch->Ended()) return;
        Recycle(std::move(m_ahead.front()));
        m_ahead.pop_front();
    }
}

void ReadAhead::AbandonWindows() {
    while (!m_ahead.empty()) {
        Recycle(std::move(m_ahead.back()));
        m_ahead.pop_back();
    }
}

void ReadAhead::Recycle(std::unique_ptr<Window> window) {
    // Its request must be over before the buffer is used again.
    window->fetch.reset();
    // Kept while the windows' buffers and the spare ones stay within a
    // range being taken and the bytes ahead: a steady reader then never
    // waits for fresh memory to be mapped and zeroed.
    size_t held = window->buffer.size();
    for (const std::vector<char>& spare : m_spare) held += spare.size();
    for (const auto& other : m_ahead)
        if (other) held += other->buffer.size();
    if (held <= static_cast<size_t>(kMaxRange) + kMaxAhead) m_spare.push_back(std::move(window->buffer));
}

uint32_t ReadAhead::PieceOf(const TransportRequest& request, uint32_t count) const {
    uint32_t piece = std::min(count, m_maxPiece);
    // Pieces of whole blocks, so that each is received in place.
    const int32_t block = request.transport ? request.transport->md5size : 0;
    if (piece < count && block > 0 && piece >= static_cast<uint32_t>(block))
        piece -= piece % static_cast<uint32_t>(block);
    return piece;
}

void ReadAhead::StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count) {
    const uint32_t piece = PieceOf(request, count);
    while (Pending() < m_maxDepth && NextOffset() - m_end + piece <= kMaxAhead)
        if (!StartOne(request, fileSize, NextOffset(), piece)) return;
}

bool ReadAhead::StartPieces(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count,
                            std::vector<Window*>* pieces) {
    const uint32_t piece = PieceOf(request, count);
    const int64_t end = offset + count;
    for (int64_t at = offset; at < end; at += piece) {
        if (!StartOne(request, fileSize, at, static_cast<uint32_t>(std::min<int64_t>(piece, end - at)))) {
            AbandonWindows();
            pieces->clear();
            return false;
        }
        pieces->push_back(m_ahead.back().get());
    }
    return true;
}

bool ReadAhead::StartOne(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count) {
    if (offset >= fileSize || RunControl::QuitRequested()) return false;
    const uint32_t next = static_cast<uint32_t>(std::min<int64_t>(count, fileSize - offset));
    std::vector<char> bytes;
    if (!m_spare.empty()) {
        bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    if (bytes.size() < next) bytes = std::vector<char>(next);
    auto window = std::make_unique<Window>(std::move(bytes));
    if (request.transport) {
        window->transport.md5size = request.transport->md5size;
        window->transport.splitsize = request.transport->splitsize;
        window->request.transport = &window->transport;
    }
    window->request.url = request.url;
    window->request.remotePath = request.remotePath;
    window->request.maxretry = request.maxretry;
    window->request.SetServers(request.servers);
    // Given back whole when the window fails, so it may take the bytes in place.
    window->request.scratchDestination = true;
    window->offset = offset;
    window->count = next;
    window->fetch = std::make_unique<RangeFetch>(window->request, window->buffer.data(), fileSize, offset, next);
    window->fetch->Start();
    // A fetch that cannot run while another one is finished (one that is
    // not received in place) would only add a copy.
    if (!window->fetch->Started()) {
        Recycle(std::move(window));
        return false;
    }
    m_ahead.push_back(std::move(window));
    return true;
}

bool ReadAhead::FetchPlain(const TransportRequest& request, char* destination, int64_t fileSize, int64_t offset,
                           uint32_t count, bool sequential) {
    const int64_t end = offset + count;
    // A stream serves only the ranges that follow one another within it.
    if (m_stream && (!sequential || m_stream->Position() != offset || end > m_stream->End())) m_stream.reset();
    if (!m_stream && sequential && !m_noStream) {
        // Whole ranges, so that a reader that keeps its range size ends
        // where the stream does.
        const int64_t span = static_cast<int64_t>(count) * std::max<uint32_t>(1, kStreamSpan / count);
        auto stream = std::make_unique<PlainStream>();
        if (stream->Start(request, offset, std::min(span, fileSize - offset))) m_stream = std::move(stream);
        else m_noStream = true;
    }
    uint32_t taken = 0;
    if (m_stream) {
        if (m_stream->Read(destination, count, &taken)) {
            if (m_stream->Position() == m_stream->End()) m_stream.reset();
            return true;
        }
        // The stream ended early: what came is in place, and the rest is
        // asked below, with the retries and fail-over of any fetch. A
        // stream that brought nothing is not tried again for this file.
        m_noStream = m_stream->Position() == m_stream->Begin();
        m_stream.reset();
    }
    RangeFetch fetch(request, destination + taken, fileSize, offset + taken, count - taken);
    return fetch.Finish();
}

bool ReadAhead::Fetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                      uint32_t count) {
    int64_t end = 0;
    const bool checked = request.transport != nullptr;
    const bool eligible = count > 0 && (!checked || count <= kMaxRange) && fileSize > 0 && offset >= 0 &&
                          !__builtin_add_overflow(offset, static_cast<int64_t>(count), &end) && end <= fileSize &&
                          request.servers != nullptr &&
                          // A synchronous request would run whole before this one.
                          !GetTransportSettings().synchronous;
    if (!eligible) {
        Drop();
        RangeFetch fetch(request, destination, fileSize, offset, count);
        return fetch.Finish();
    }
    Retire();
    FileKey key = KeyOf(request, fileSize);
    const bool sameFile = key == m_key;
    const bool sequential = m_end >= 0 && sameFile && offset == m_end;
    if (!sameFile) m_noStream = false;
    m_key = std::move(key);
    m_end = end;
    if (!checked) {
        m_ahead.clear();
        // A reader whose fetches fail does not read ahead.
        const bool ok = FetchPlain(request, static_cast<char*>(destination), fileSize, offset, count, sequential);
        if (!ok) Drop();
        return ok;
    }
    m_stream.reset();

    // The windows that hold the range, back to back (they stay where they
    // are while more are started).
    std::vector<Window*> mine;
    if (sequential) {
        auto next = std::find_if(m_ahead.begin(), m_ahead.end(), [&](const auto& w) { return w->End() > offset; });
        if (next != m_ahead.end() && (*next)->offset <= offset) {
            int64_t covered = (*next)->offset;
            for (; next != m_ahead.end() && covered < end && (*next)->offset == covered; ++next) {
                mine.push_back(next->get());
                covered = (*next)->End();
            }
            if (covered < end) mine.clear();
        }
    }
    if (mine.empty()) {
        // The windows must hold what follows this range; the buffers of
        // those that do not are kept for the next ones.
        AbandonWindows();
        // A range longer than a piece is fetched in pieces side by side, as
        // the ranges ahead are, not in one answer over one connection.
        if (count > PieceOf(request, count)) StartPieces(request, fileSize, offset, count, &mine);
    }
    // The next windows go out before this range is awaited, so the server
    // has the next requests while this answer is still coming.
    if (sequential) StartNext(request, fileSize, count);

    bool ok = false;
    if (!mine.empty()) {
        ok = true;
        for (Window* window : mine) {
            // A window is finished once, by the first range taken from it.
            if (!window->finished) {
                window->good = window->fetch->Finish();
                window->finished = true;
            }
            if (!window->good) {
                ok = false;
                break;
            }
            const int64_t from = std::max(offset, window->offset);
            const int64_t to = std::min(end, window->End());
            std::memcpy(static_cast<char*>(destination) + (from - offset),
                        window->buffer.data() + (from - window->offset), static_cast<size_t>(to - from));
        }
    } else {
        RangeFetch fetch(request, destination, fileSize, offset, count);
        ok = fetch.Finish();
    }
    // A reader whose fetches fail does not read ahead.
    if (!ok) Drop();
    return ok;
}

ReadAhead& ThreadReadAhead() {
    thread_local ReadAhead readAhead;
    return readAhead;
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
