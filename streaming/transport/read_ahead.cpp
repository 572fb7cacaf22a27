#include "streaming/transport/read_ahead.h"

#include "core/util/run_control.h"
#include "streaming/transport/transport_settings.h"

#include <algorithm>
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
    m_end = -1;
}

void ReadAhead::Recycle(std::unique_ptr<Range> range) {
    size_t kept = range->buffer.size();
    for (const std::vector<char>& spare : m_spare) kept += spare.size();
    if (kept <= kMaxAhead) m_spare.push_back(std::move(range->buffer));
}

void ReadAhead::StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count) {
    const size_t depth = std::min<size_t>(kMaxDepth, kMaxAhead / count);
    while (m_ahead.size() < depth) {
        const int64_t offset = m_ahead.empty() ? m_end : m_ahead.back()->offset + m_ahead.back()->count;
        if (!StartOne(request, fileSize, offset, count)) return;
    }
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
    auto range = std::make_unique<Range>(std::move(bytes));
    if (request.transport) {
        range->transport.md5size = request.transport->md5size;
        range->transport.splitsize = request.transport->splitsize;
        range->request.transport = &range->transport;
    }
    range->request.url = request.url;
    range->request.remotePath = request.remotePath;
    range->request.maxretry = request.maxretry;
    range->request.SetServers(request.servers);
    // Given back whole when the range fails, so it may take the bytes in place.
    range->request.scratchDestination = true;
    range->offset = offset;
    range->count = next;
    range->fetch = std::make_unique<RangeFetch>(range->request, range->buffer.data(), fileSize, offset, next);
    range->fetch->Start();
    // A fetch that cannot run while another one is finished (one that is
    // not received in place) would only add a copy.
    if (!range->fetch->Started()) {
        Recycle(std::move(range));
        return false;
    }
    m_ahead.push_back(std::move(range));
    return true;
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
    FileKey key = KeyOf(request, fileSize);
    const bool sequential = m_end >= 0 && key == m_key && offset == m_end;
    std::unique_ptr<Range> mine;
    // (A caller may ask for less than the range ahead: its last piece.)
    if (!m_ahead.empty() && sequential && m_ahead.front()->offset == offset && count <= m_ahead.front()->count) {
        mine = std::move(m_ahead.front());
        m_ahead.pop_front();
    }
    // The ranges still ahead must follow this one, in its size.
    if (!sequential || !mine || count != mine->count) m_ahead.clear();
    m_key = std::move(key);
    m_end = end;
    // The ranges after this one go out before this one is awaited, so the
    // server has the next requests while this answer is still coming.
    if (sequential) StartNext(request, fileSize, count);

    bool ok = false;
    if (mine) {
        ok = mine->fetch->Finish();
        if (ok) std::memcpy(destination, mine->buffer.data(), count);
        Recycle(std::move(mine));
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
