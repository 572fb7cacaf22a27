/*
 * Relays one request's events to a callback that the download side may withdraw at any moment. Two
 * sides meet here: the request drives the On... and Get... methods, while the download waits, then
 * calls Leave or LetGo and finally Release. The flags that decide who hears what change only under
 * m_forward, so a withdrawal falls wholly before or wholly after a forward. The end of the request
 * is kept apart under m_end, which AwaitEnd waits on. Latency and completion go to the server list
 * whether or not the caller is still attached.
 */
#include "core/url/multi_server_callback.h"

#include "core/url/server_list.h"
#include "core/util/run_control.h"

#include <algorithm>
#include <chrono>

namespace Valdrex {
namespace URL {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 60000;
// How long a request may take to end past its idle time-out, or past a
// quit (which cancels it), before a wait for its end gives up on it.
constexpr uint32_t kEndGraceMs = 500;

// A fault of the server or the way to it, which another server may not
// have; `httpStatus` is 0 when no answer came.
bool IsServerFault(DownloadStatus status, int httpStatus) {
    // With DOWNLOAD_FAILED the status decides: 503 or 0 gives true, 404 gives false. A cancelled
    // download falls to the default, so it never leads to another server.
    switch (status) {
    case DOWNLOAD_TIMED_OUT:
    case DOWNLOAD_HOST_NOT_FOUND:
    case DOWNLOAD_NO_CONNECTION: return true;
    case DOWNLOAD_FAILED: return httpStatus <= 0 || httpStatus >= 500;
    default: return false;
    }
}

}  // namespace

// m_lastByteNs starts from m_startNs, which works only because the class declares m_startNs first.
// Until a byte arrives, the idle time therefore counts from construction.
MultiServerCallback::MultiServerCallback(DownloadCallback* inner, std::string serverUrl, std::string host,
                                         ServerList* list)
    : m_inner(inner),
      m_serverUrl(std::move(serverUrl)),
      m_host(std::move(host)),
      m_list(list),
      m_startNs(RunControl::NowNs()),
      m_lastByteNs(m_startNs) {
    if (m_list) m_list->AddRef();
    // Copied now because GetUserAgent returns this string without a lock, even after m_inner has
    // been let go.
    if (const char* agent = inner ? inner->GetUserAgent() : nullptr) m_userAgent = agent;
    Lock::CreateEvent(m_completion);
}

MultiServerCallback::~MultiServerCallback() {
    if (m_list) m_list->Release();
    Lock::CloseEvent(m_completion);
}

RunControl::WaitEnd MultiServerCallback::WaitForCompletion(uint64_t deadlineNs) {
    return RunControl::WaitForEventUntil(m_completion, deadlineNs);
}

bool MultiServerCallback::AwaitEnd() {
    uint32_t idleMs = kDefaultTimeoutMs;
    {
        // Held only to read the time-out: OnComplete needs m_forward before it can set m_ended, so
        // keeping it through the wait below would block the very end awaited.
        std::lock_guard<std::mutex> hold(m_forward);
        if (m_attached && m_inner) idleMs = m_inner->GetTimeoutMs();
    }
    // Widened before multiplying, since nanoseconds overflow 32 bits: 60000 ms plus 500 ms grace
    // is 60,500,000,000 ns. With a last byte at 10 s the wait runs to 70.5 s; if another came at
    // 40 s, the loop goes on to 100.5 s.
    const uint64_t boundNs = (static_cast<uint64_t>(idleMs) + kEndGraceMs) * 1000000u;
    std::unique_lock<std::mutex> hold(m_end);
    for (;;) {
        // The request ends itself once silent for its idle time-out; a
        // grace past that bounds a request that does not.
        const RunControl::WaitEnd end =
            RunControl::WaitUntil(hold, m_endedChanged, m_lastByteNs.load() + boundNs, [this] { return m_ended; });
        if (end == RunControl::WaitEnd::kDone) return true;
        if (end == RunControl::WaitEnd::kQuit) break;
        // Bytes came meanwhile: the idle time-out counts from the last one.
        if (RunControl::NowNs() >= m_lastByteNs.load() + boundNs) return false;
    }
    // A quit cancels the request (IsCancelled): it ends within the grace.
    return m_endedChanged.wait_for(hold, std::chrono::milliseconds(kEndGraceMs), [this] { return m_ended; });
}

void MultiServerCallback::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (m_refs.fetch_sub(1) == 1) delete this;
}

MultiServerCallback::Left MultiServerCallback::Leave(bool forQuit) {
    Left left = Left::kForwarded;
    {
        std::lock_guard<std::mutex> hold(m_forward);
        // The caller has already had an answer or the outcome, so switching servers now would give
        // it a second one. It stays attached and the rest of the body still flows.
        if (m_settled && !m_failedOver) return Left::kForwarded;
        m_attached = false;
        m_inner = nullptr;
        left = m_failedOver ? Left::kFailedOver : Left::kSilent;
    }
    // Runs after m_forward is released, so the list's mutex is not taken while forwards are
    // blocked.
    if (left == Left::kSilent && !forQuit && m_list) m_list->AddTimeout(m_serverUrl);
    return left;
}

// Unlike Leave, this detaches even after a 2xx answer. On false the download must call the
// caller's OnComplete itself; on true it must not, or the caller would hear the end twice.
bool MultiServerCallback::LetGo() {
    std::lock_guard<std::mutex> hold(m_forward);
    m_attached = false;
    m_inner = nullptr;
    return m_outcomeForwarded;
}

bool MultiServerCallback::Attached() {
    std::lock_guard<std::mutex> hold(m_forward);
    return m_attached;
}

void MultiServerCallback::HoldBackServerFaults() {
    std::lock_guard<std::mutex> hold(m_forward);
    m_holdBack = true;
}

bool MultiServerCallback::FailedOver() {
    std::lock_guard<std::mutex> hold(m_forward);
    return m_failedOver;
}

bool MultiServerCallback::Settled() {
    std::lock_guard<std::mutex> hold(m_forward);
    return m_settled;
}

// Calls `call` on the caller's callback while attached, else answers `otherwise`.
#define HCY_FORWARD(call, otherwise)                    \
    do {                                                \
        std::lock_guard<std::mutex> hold(m_forward);    \
        if (m_attached && m_inner) return m_inner->call; \
        return otherwise;                               \
    } while (0)

// The forwarders below run the caller's callback with m_forward held. That mutex is not recursive,
// so the callback must not call back into a method here that locks it. The second argument is the
// answer once detached.
const char* MultiServerCallback::GetIfModifiedSince() { HCY_FORWARD(GetIfModifiedSince(), nullptr); }
bool MultiServerCallback::WantsBody() { HCY_FORWARD(WantsBody(), false); }
void MultiServerCallback::OnLastModified(const char* text) { HCY_FORWARD(OnLastModified(text), void()); }
void MultiServerCallback::OnContentLength(int64_t length) { HCY_FORWARD(OnContentLength(length), void()); }
bool MultiServerCallback::OnContentRange(const char* text) { HCY_FORWARD(OnContentRange(text), false); }
void MultiServerCallback::OnStatusCode(int status) {
    std::lock_guard<std::mutex> hold(m_forward);
    if (!m_attached || !m_inner) return;
    if (!m_holdBack) return m_inner->OnStatusCode(status);
    // Passed on with the outcome, so a fault held back leaves no trace.
    m_statusHeld = true;
    m_heldStatus = status;
}
uint32_t MultiServerCallback::GetTimeoutMs() { HCY_FORWARD(GetTimeoutMs(), kDefaultTimeoutMs); }
std::pair<int64_t, int64_t> MultiServerCallback::GetRange() {
    // The extra parentheses keep the comma inside the pair from splitting the macro's arguments.
    HCY_FORWARD(GetRange(), (std::pair<int64_t, int64_t>(-1, -1)));
}
const char* MultiServerCallback::GetAuthorization() { HCY_FORWARD(GetAuthorization(), nullptr); }
// Called by the download's own thread, which alone detaches, so the
// caller's callback stays put; the lock is not held while it waits, since
// the completion it waits for is forwarded under it.
void MultiServerCallback::Wait() {
    DownloadCallback* inner = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_forward);
        if (m_attached) inner = m_inner;
    }
    if (inner) inner->Wait();
}
const char* MultiServerCallback::GetPostData() { HCY_FORWARD(GetPostData(), nullptr); }
const char* MultiServerCallback::GetContentType() { HCY_FORWARD(GetContentType(), nullptr); }
bool MultiServerCallback::IgnoredFlag() { HCY_FORWARD(IgnoredFlag(), true); }
DownloadCallback::Cookie MultiServerCallback::GetCookie() { HCY_FORWARD(GetCookie(), (Cookie{nullptr, nullptr})); }
bool MultiServerCallback::DisableCookieHandling() { HCY_FORWARD(DisableCookieHandling(), true); }
bool MultiServerCallback::OnConnected(const char* address, int port, const char* localAddress, int localPort) {
    HCY_FORWARD(OnConnected(address, port, localAddress, localPort), false);
}

bool MultiServerCallback::IsCancelled() {
    // Tested before the lock, so a quit is reported even while another forward holds m_forward.
    if (RunControl::QuitRequested()) return true;
    HCY_FORWARD(IsCancelled(), true);
}

std::string MultiServerCallback::GetMethod() {
    {
        std::lock_guard<std::mutex> hold(m_forward);
        if (m_attached && m_inner) return m_inner->GetMethod();
    }
    return DownloadCallback::GetMethod();
}

#undef HCY_FORWARD

void MultiServerCallback::OnResponseOk() {
    // Recorded before the attachment test, so a server that answers after the download moved on
    // still gets its latency counted.
    if (m_list) m_list->AddLatency(m_serverUrl, static_cast<double>(RunControl::NowNs() - m_startNs + 1));
    {
        std::lock_guard<std::mutex> hold(m_forward);
        if (!m_attached) return;
        // From here a later fault can no longer fail over, because OnComplete tests this flag. The
        // caller may already hold part of this body.
        m_answered = true;
        m_settled = true;
        Lock::SignalEvent(m_completion);
        // A held status must reach the caller before OnResponseOk, and clearing the flag keeps
        // OnComplete from sending it again.
        if (m_inner && m_statusHeld) m_inner->OnStatusCode(m_heldStatus);
        m_statusHeld = false;
        if (m_inner) m_inner->OnResponseOk();
    }
    if (m_onSettled) m_onSettled(this);
}

const DownloadCallback::Headers* MultiServerCallback::GetHeaders() {
    std::lock_guard<std::mutex> hold(m_forward);
    // Built once and then left unchanged, because the returned pointer is read after the lock is
    // gone. The copy also outlives the caller's callback.
    if (!m_headersBuilt) {
        m_headersBuilt = true;
        if (m_attached && m_inner)
            if (const Headers* inner = m_inner->GetHeaders()) m_headers = *inner;
        // The URL may carry a numeric address in place of the server's name, so the name travels
        // in this header. A Host entry from the caller wins.
        if (!m_host.empty() && m_headers.find("Host") == m_headers.end()) m_headers["Host"] = m_host;
    }
    return &m_headers;
}

bool MultiServerCallback::OnData(const char* bytes, size_t length) {
    m_received += length;
    m_lastByteNs.store(RunControl::NowNs());
    std::lock_guard<std::mutex> hold(m_forward);
    if (m_attached && m_inner) return m_inner->OnData(bytes, length);
    return false;
}

void MultiServerCallback::OnComplete(DownloadStatus status) {
    if (m_list) {
        // The added nanosecond keeps the divisor above zero. 5,000,000 bytes in 2 s give 5e6 * 1e9
        // / 2e9, about 2,500,000 bytes per second.
        const double elapsed = static_cast<double>(RunControl::NowNs() - m_startNs + 1);
        m_list->AddCompletion(m_serverUrl, status, static_cast<double>(m_received.load()) * 1e9 / elapsed);
    }
    {
        std::lock_guard<std::mutex> hold(m_forward);
        // A held 503 with DOWNLOAD_FAILED ends here and the caller hears nothing; a held 404 goes
        // to the next branch, which passes on the status and then the outcome. A detached attempt
        // takes neither branch.
        if (m_attached && m_holdBack && !m_answered && IsServerFault(status, m_statusHeld ? m_heldStatus : 0)) {
            m_failedOver = true;
            m_settled = true;
            Lock::SignalEvent(m_completion);
        } else if (m_attached) {
            if (m_inner && m_statusHeld) m_inner->OnStatusCode(m_heldStatus);
            m_statusHeld = false;
            if (m_inner) m_inner->OnComplete(status);
            m_outcomeForwarded = m_inner != nullptr;
            m_settled = true;
            Lock::SignalEvent(m_completion);
        }
    }
    {
        // Set for detached and failed-over attempts too, since AwaitEnd waits for the request
        // itself and not for what the caller heard.
        std::lock_guard<std::mutex> hold(m_end);
        m_ended = true;
        m_endedChanged.notify_all();
    }
    if (m_onSettled) m_onSettled(this);
    // Must stay last: it drops the request's reference and may delete this object, which the hook
    // above still uses.
    Release();
}

}  // namespace URL
}  // namespace Valdrex
