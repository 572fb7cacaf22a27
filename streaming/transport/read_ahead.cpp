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

ReadAhead::ReadAhead() { Lock::CreateEvent(m_progress); }

ReadAhead::~ReadAhead() {
    Drop();
    Lock::CloseEvent(m_progress);
}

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

uint32_t ReadAhead::WindowFor(bool checked, uint32_t count) {
    if (checked || count >= kMaxWindow) return count;
    return count * std::min(kWindowRanges, kMaxWindow / count);
}

void ReadAhead::Drop() {
    // The fetch's destructor stops its transfer and awaits it, so the URL
    // thread is done with the buffer before it goes.
    m_ahead.clear();
    m_spare.clear();
    m_end = -1;
}

size_t ReadAhead::Pending() const {
    size_t pending = 0;
    for (const auto& window : m_ahead) pending += window->End() > m_end;
    return pending;
}

int64_t ReadAhead::NextOffset() const { return m_ahead.empty() ? m_end : std::max(m_end, m_ahead.back()->End()); }

bool ReadAhead::Room(uint32_t window) const {
    return Pending() < kMaxDepth && NextOffset() - m_end + window <= kMaxAhead;
}

uint64_t ReadAhead::Unreceived() const {
    uint64_t unreceived = 0;
    for (const auto& window : m_ahead)
        if (!window->fetch->Ended()) unreceived += window->count - std::min<size_t>(window->count, window->fetch->Arrived());
    return unreceived;
}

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

void ReadAhead::Recycle(std::unique_ptr<Window> window) {
    // Its request must be over before the buffer is used again.
    window->fetch.reset();
    size_t kept = window->buffer.size();
    for (const std::vector<char>& spare : m_spare) kept += spare.size();
    if (kept <= kMaxAhead) m_spare.push_back(std::move(window->buffer));
}

void ReadAhead::StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count) {
    const bool checked = request.transport != nullptr;
    const uint32_t window = WindowFor(checked, count);
    // A window of one range is handed over only whole, so only the depth
    // waits for it; one of several ranges as its bytes come, so the next
    // one is asked when what is still to come runs low.
    const bool whole = window == count;
    while (Room(window) && (whole || Unreceived() <= window / 2))
        if (!StartOne(request, fileSize, NextOffset(), window)) return;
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
    window->fetch->NotifyProgress(&m_progress);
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

bool ReadAhead::AwaitPlain(Window& window, size_t bytes, const TransportRequest& request, int64_t fileSize,
                           uint32_t count) {
    for (;;) {
        window.fetch->WakeAt(bytes);
        // Looked at after the level is set: what comes later signals.
        const bool ended = window.fetch->Ended();
        const bool in = window.fetch->Arrived() >= bytes;
        // What came may let the next window start, also when this call
        // has its bytes now.
        StartNext(request, fileSize, count);
        if (in || ended) return in;
        Lock::WaitEvent(m_progress);
    }
}

bool ReadAhead::Fetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                      uint32_t count) {
    int64_t end = 0;
    const bool eligible = count > 0 && count <= kMaxRange && fileSize > 0 && offset >= 0 &&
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
    const bool sequential = m_end >= 0 && key == m_key && offset == m_end;
    Window* mine = nullptr;
    if (sequential) {
        auto next = std::find_if(m_ahead.begin(), m_ahead.end(), [&](const auto& w) { return w->End() > offset; });
        if (next != m_ahead.end() && (*next)->offset <= offset && end <= (*next)->End()) mine = next->get();
    }
    // The windows must hold what follows this range.
    if (!mine) m_ahead.clear();
    m_key = std::move(key);
    m_end = end;
    // The next windows go out before this range is awaited, so the server
    // has the next requests while this answer is still coming.
    if (sequential) StartNext(request, fileSize, count);

    bool ok = false;
    const size_t from = mine ? static_cast<size_t>(offset - mine->offset) : 0;
    if (mine && !request.transport && !AwaitPlain(*mine, from + count, request, fileSize, count)) {
        // The window's answer ended short: this range is asked on its own
        // below, with the retries and fail-over of any fetch.
        m_ahead.clear();
        mine = nullptr;
    }
    if (mine) {
        // A checked window is finished once, by the first range taken from it.
        if (request.transport && !mine->finished) {
            mine->good = mine->fetch->Finish();
            mine->finished = true;
        }
        ok = !request.transport || mine->good;
        if (ok) std::memcpy(destination, mine->buffer.data() + from, count);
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
