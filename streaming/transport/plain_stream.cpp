#include "streaming/transport/plain_stream.h"

#include "core/url/server_list.h"
#include "core/util/run_control.h"
#include "streaming/transport/transport_callback.h"
#include "streaming/transport/transport_settings.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

// How long one wait for the next block lasts before the quit flag, the
// idle time-out and the data are looked at again.
constexpr int kWaitMs = 100;

}  // namespace

PlainStream::~PlainStream() {
    // OnComplete comes from here, while the callback is whole.
    m_transfer.reset();
    if (m_servers) m_servers->Release();
}

bool PlainStream::Start(const TransportRequest& request, int64_t offset, int64_t length) {
    if (m_transfer || m_servers || request.servers == nullptr || offset < 0 || length <= 0) return false;
    {
        URL::ServerList& list = *request.servers;
        std::lock_guard<std::recursive_mutex> hold(list.Mutex());
        const std::vector<URL::ServerRecord> records = list.Snapshot();
        // The records by the score of their statistics, without the random
        // weights that spread single requests over the servers.
        std::vector<std::pair<double, size_t>> order;
        for (size_t i = 0; i < records.size(); ++i) order.emplace_back(list.Score(records[i]), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& ranked : order) m_ranked.push_back({records[ranked.second].url, records[ranked.second].host});
    }
    if (m_ranked.empty()) return false;
    request.servers->AddRef();
    m_servers = request.servers;
    m_remotePath = request.remotePath;
    const TransportSettings settings = GetTransportSettings();
    m_timeoutMs = RunControl::ScaleMs(settings.timeoutMs);
    m_failoverMs = RunControl::ScaleMs(kFailoverWaitMs);
    if (!settings.cookieName.empty() && !settings.cookieValue.empty()) {
        m_cookieName = settings.cookieName;
        m_cookieValue = settings.cookieValue;
    }
    m_offset = offset;
    m_length = static_cast<uint64_t>(length);
    return StartNextServer();
}

bool PlainStream::StartNextServer() {
    while (m_next < m_ranked.size()) {
        const Server& server = m_ranked[m_next++];
        m_headers.erase("Host");
        if (!server.host.empty()) m_headers["Host"] = server.host;
        m_httpStatus = 0;
        m_answered = false;
        m_asked = server.base;
        m_askedAtNs = RunControl::NowNs();
        const std::string url = URL::JoinServerUrl(server.base, m_remotePath);
        m_transfer = URL::ThreadTransfer::Start(url.c_str(), this);
        if (m_transfer) return true;
    }
    return false;
}

bool PlainStream::FailOver() {
    // Nothing of the stretch came (no answer yet), so the next server's
    // answer starts where this one's would have.
    m_transfer.reset();
    {
        std::lock_guard<std::recursive_mutex> hold(m_servers->Mutex());
        if (URL::ServerRecord* record = m_servers->Find(m_asked)) {
            record->attempts += 1.0;
            record->timeouts += 1.0;
        }
    }
    if (StartNextServer()) return true;
    m_silent = true;
    return false;
}

bool PlainStream::TakeKept() {
    if (m_kept.empty()) return m_filled == m_room;
    const size_t take = std::min(m_kept.size() - m_keptAt, m_room - m_filled);
    std::memcpy(m_target + m_filled, m_kept.data() + m_keptAt, take);
    m_filled += take;
    m_keptAt += take;
    if (m_keptAt == m_kept.size()) {
        m_kept.clear();
        m_keptAt = 0;
    }
    return m_filled == m_room;
}

bool PlainStream::Read(char* destination, uint32_t count, uint32_t* taken) {
    m_target = destination;
    m_room = std::min<uint64_t>(count, m_length - m_delivered);
    m_filled = 0;
    if (!TakeKept() && m_transfer) {
        m_transfer->Resume();
        for (;;) {
            m_transfer->Perform();
            if (m_filled == m_room || m_transfer->Completed() || RunControl::QuitRequested()) break;
            int waitMs = kWaitMs;
            if (!m_answered) {
                // The first byte of the stretch is bound by the fail-over
                // wait, as a fetch over the list is.
                const uint64_t waited = (RunControl::NowNs() - m_askedAtNs) / 1000000;
                if (waited >= m_failoverMs) {
                    if (!FailOver()) break;
                    m_transfer->Resume();
                    continue;
                }
                waitMs = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(waitMs), m_failoverMs - waited));
            }
            m_transfer->Wait(waitMs);
        }
        // The last block is in: libcurl ends the request once it has read
        // the end of the answer, and only an ended request leaves its
        // connection for the next one.
        if (m_transfer && m_received == m_length) m_transfer->Perform();
    }
    m_target = nullptr;
    m_delivered += m_filled;
    *taken = static_cast<uint32_t>(m_filled);
    return m_filled == count;
}

bool PlainStream::OnContentRange(const char* text) {
    return m_httpStatus != 206 || ContentRangeIs(text, m_offset, End() - 1);
}

std::pair<int64_t, int64_t> PlainStream::GetRange() { return {m_offset, End() - 1}; }

URL::DownloadCallback::Cookie PlainStream::GetCookie() {
    if (m_cookieName.empty()) return {nullptr, nullptr};
    return {m_cookieName.c_str(), m_cookieValue.c_str()};
}

bool PlainStream::IsCancelled() { return m_full || RunControl::QuitRequested(); }

bool PlainStream::OnData(const char* bytes, size_t length) {
    // A whole-file answer to a stretch that does not start at byte 0 would
    // put the file's first bytes where the stretch's belong.
    if (m_httpStatus == 200 && m_offset > 0) return false;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(length, m_length - m_received));
    if (keep < length) m_full = true;
    // Asked only while a destination has room (HoldsData).
    const size_t direct = std::min(keep, m_room - m_filled);
    if (direct > 0) std::memcpy(m_target + m_filled, bytes, direct);
    m_filled += direct;
    m_kept.insert(m_kept.end(), bytes + direct, bytes + keep);
    m_received += keep;
    return true;
}

// The stretch's bytes that came are good whatever ended the request: a
// Read that finds it ended short answers false.
void PlainStream::OnComplete(URL::DownloadStatus /*status*/) {}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
