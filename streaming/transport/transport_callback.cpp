#include "streaming/transport/transport_callback.h"

#include "core/util/run_control.h"
#include "streaming/transport/transport_settings.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {

std::string& ThreadReceiveBuffer() {
    thread_local std::string buffer;
    return buffer;
}

TransportHttpCallback::TransportHttpCallback(std::string* receive, size_t reserve) : m_sink(receive) {
    const TransportSettings settings = GetTransportSettings();
    m_timeoutMs = settings.timeoutMs;
    m_synchronous = settings.synchronous;
    receive->clear();
    receive->reserve(reserve);
    Lock::CreateEvent(m_completion);
    Lock::CreateEvent(m_progress);
}

TransportHttpCallback::~TransportHttpCallback() {
    CancelChecks();
    Lock::CloseEvent(m_progress);
    Lock::CloseEvent(m_completion);
}

void TransportHttpCallback::OnStatusCode(int status) { m_httpStatus = status; }

bool TransportHttpCallback::OnConnected(const char* address, int port, const char* /*localAddress*/, int /*localPort*/) {
    m_server = std::string(address != nullptr ? address : "") + ":" + std::to_string(port);
    return true;
}

void TransportHttpCallback::OnServerRequest(const std::string& url) {
    m_server.clear();
    m_requestUrl = url;
}

namespace {

// How long a request may take to end past a quit (which cancels it), or
// past its idle time-out, before the fetch gives up on it.
constexpr uint32_t kEndGraceMs = 500;

// Reads the decimal number at `*at`; false when none is there or it does
// not fit 63 bits.
bool ReadNumber(const char** at, int64_t* value) {
    const char* p = *at;
    if (*p < '0' || *p > '9') return false;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, *p - '0', &n)) return false;
    *at = p;
    *value = n;
    return true;
}

// "bytes first-last/complete" (complete may be "*"), as a 206 carries it.
bool ParseContentRange(const char* text, int64_t* first, int64_t* last, int64_t* complete) {
    if (std::strncmp(text, "bytes", 5) != 0) return false;
    const char* p = text + 5;
    while (*p == ' ') ++p;
    if (!ReadNumber(&p, first) || *p++ != '-' || !ReadNumber(&p, last) || *p++ != '/') return false;
    if (p[0] == '*' && p[1] == '\0') {
        *complete = -1;
        return *first <= *last;
    }
    if (!ReadNumber(&p, complete) || *p != '\0') return false;
    return *first <= *last && *last < *complete;
}

}  // namespace

bool ContentRangeIs(const char* text, int64_t first, int64_t last) {
    int64_t named = 0, namedLast = 0, complete = 0;
    if (text == nullptr || first < 0 || !ParseContentRange(text, &named, &namedLast, &complete)) return false;
    return named == first && namedLast == last;
}

bool TransportHttpCallback::OnContentRange(const char* text) {
    return m_httpStatus != 206 || ContentRangeIs(text, m_first, m_last);
}

uint32_t TransportHttpCallback::GetTimeoutMs() { return RunControl::ScaleMs(m_timeoutMs); }

bool TransportHttpCallback::IsCancelled() { return m_full || m_abandoned.load() || RunControl::QuitRequested(); }

// Called once the request is over (DownloadURL, or a server-list walk
// that awaited the end): the completion is there, or never comes.
void TransportHttpCallback::Wait() { RunControl::WaitForEvent(m_completion, URL::kCompletionWaitMs); }

uint64_t TransportHttpCallback::SilenceDeadline() {
    return m_lastActivityNs.load() + (static_cast<uint64_t>(GetTimeoutMs()) + kEndGraceMs) * 1000000u;
}

bool TransportHttpCallback::AwaitCompletion() {
    for (;;) {
        const RunControl::WaitEnd end = RunControl::WaitForEventUntil(m_completion, SilenceDeadline());
        if (end == RunControl::WaitEnd::kDone) return true;
        if (end == RunControl::WaitEnd::kQuit) break;
        // Bytes came meanwhile: the time-out counts from the last one.
        if (RunControl::NowNs() >= SilenceDeadline()) break;
    }
    // Told to stop, the request ends at its next look at IsCancelled (at
    // once after a quit, which wakes the request threads); from now on its
    // data is refused.
    Abandon();
    return Lock::TimedWaitEvent(kEndGraceMs, m_completion);
}

URL::DownloadCallback::Cookie TransportHttpCallback::GetCookie() {
    if (m_cookieName.empty() || m_cookieValue.empty()) return {nullptr, nullptr};
    return {m_cookieName.c_str(), m_cookieValue.c_str()};
}

bool TransportHttpCallback::OnData(const char* bytes, size_t length) {
    // A fetch that gave up on its request may have its destination back.
    if (m_abandoned.load()) return false;
    // A whole-file answer to a range that does not start at byte 0 would
    // put the file's first bytes where the range's belong.
    if (m_httpStatus == 200 && m_first > 0) return false;
    const uint64_t expected = static_cast<uint64_t>(m_last - m_first + 1);
    if (m_received >= expected) m_full = true;
    if (length == 0) return true;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(length, expected - std::min<uint64_t>(expected, m_received)));
    if (m_md5size > 0) {
        if (!m_walking) m_walker.Start(&m_sink, expected, m_md5size, m_checks.get());
        m_walking = true;
        m_walker.Feed(bytes, keep);
    } else {
        m_sink.Append(bytes, keep);
    }
    m_received += static_cast<uint32_t>(keep);
    m_lastActivityNs.store(RunControl::NowNs());
    if (keep < length) m_full = true;
    // Paired with the fence in AwaitProgress: either the waiter sees the
    // bytes just published, or this sees that it waits.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_progressWanted.load(std::memory_order_relaxed) &&
        m_sink.Published() >= m_progressAt.load(std::memory_order_relaxed) && m_progressWanted.exchange(false))
        Lock::SignalEvent(m_progress);
    return true;
}

bool TransportHttpCallback::AwaitProgress(size_t bytes) {
    m_progressAt.store(bytes, std::memory_order_relaxed);
    m_progressWanted.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool progressed = true;
    while (m_sink.Published() < bytes && !Ended()) {
        const RunControl::WaitEnd end = RunControl::WaitForEventUntil(m_progress, SilenceDeadline());
        if (end == RunControl::WaitEnd::kDone) break;
        if (end == RunControl::WaitEnd::kQuit || RunControl::NowNs() >= SilenceDeadline()) {
            progressed = false;
            break;
        }
    }
    m_progressWanted.store(false, std::memory_order_relaxed);
    return progressed;
}

void TransportHttpCallback::OnComplete(URL::DownloadStatus status) {
    m_status = status;
    if (status == URL::DOWNLOAD_TIMED_OUT) {
        const uint64_t now = RunControl::NowNs();
        const uint64_t last = m_lastActivityNs.load();
        m_silentMs = now > last ? (now - last) / 1000000 : 0;
    }
    m_success = status == URL::DOWNLOAD_SUCCESS || status == URL::DOWNLOAD_CANCELLED;
    m_ended.store(true, std::memory_order_release);
    Lock::SignalEvent(m_progress);
    // Last: once the completion is taken, the awaiting thread may destroy
    // this callback.
    Lock::SignalEvent(m_completion);
}

void TransportHttpCallback::SetRange(int64_t first, int64_t last) {
    m_first = first;
    m_last = last;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value) {
    m_cookieName = name;
    m_cookieValue = value;
}

void TransportHttpCallback::CancelChecks() {
    if (m_checks) m_checks->Cancel();
}

bool TransportHttpCallback::BlocksMatched() {
    if (!m_checks || !m_walking || !m_walker.Arrived() || m_sink.Overflowed()) return false;
    return m_checks->Await(m_walker.Digests().size() / 32);
}

void TransportHttpCallback::Reset() {
    // The workers must be done with the last request's bytes before the
    // next one writes over them.
    CancelChecks();
    m_checks = m_checkBlocks > 0 ? BlockChecks::Make(m_checkBlocks) : nullptr;
    m_sink.Clear();
    m_received = 0;
    m_full = false;
    m_success = false;
    m_httpStatus = 0;
    m_server.clear();
    m_requestUrl.clear();
    m_silentMs = 0;
    m_lastActivityNs.store(RunControl::NowNs());
    m_walking = false;
    m_ended.store(false, std::memory_order_relaxed);
    // A request given up on (AwaitCompletion) is over; the next one is
    // wanted. A fetch that is abandoned looks at its own flag after every
    // Reset and asks nothing more.
    m_abandoned.store(false);
    // A wake-up left from the last request would cost one look, no more;
    // taken here so that the next request's waits start clean.
    Lock::TimedWaitEvent(0, m_progress);
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
