#include "streaming/transport/range_fetch.h"

#include "core/error/error.h"
#include "core/lock/event.h"
#include "core/url/server_list.h"
#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/transport/fetch_workers.h"
#include "streaming/transport/stall_report.h"
#include "streaming/transport/transport_callback.h"
#include "streaming/transport/transport_settings.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

constexpr uint32_t kRetryPauseMs = 10;
// A thread hashing a fetch while it arrives is woken for every this many
// bytes (and at the end): often enough that little is left to hash once
// the transfer ends, seldom enough to cost the receiving thread nothing.
constexpr size_t kHashStep = 256u << 10;

const char* ErrorText(int error, URL::DownloadStatus status) {
    switch (error) {
    case 1: return "DownloadURL failed with no error";
    case 2: return "Downloaded smaller than expected";
    case 3:
        if (status == URL::DOWNLOAD_TIMED_OUT) return "DownloadURL failed - Timed out";
        if (status == URL::DOWNLOAD_NOT_FOUND) return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case 4: return "MD5 check failed";
    case 5: return "Copied smaller than expected";
    default: return "Unknown error";
    }
}

std::mutex& FailureMutex() {
    static std::mutex mutex;
    return mutex;
}
FetchFailure& LastFailure() {
    static FetchFailure failure;
    return failure;
}
bool g_failed = false;  // under FailureMutex

void RecordFailure(int32_t code, const char* text, const std::string& url, int httpStatus, bool digest = false) {
    std::string message = text;
    message += " - " + url + " (" + std::to_string(httpStatus) + ")";
    RecordError(code, message.c_str(), kDownloadErrorSource);
    std::lock_guard<std::mutex> lock(FailureMutex());
    LastFailure() = FetchFailure{text, url, httpStatus, digest};
    g_failed = true;
}

bool IsHttp(const std::string& url) { return strncasecmp(url.c_str(), "http://", 7) == 0; }

std::atomic<uint64_t> g_wakeups{0};

}  // namespace

RangeFetch::RangeFetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                       uint32_t count)
    : m_request(request),
      m_destination(static_cast<char*>(destination)),
      m_fileSize(fileSize),
      m_offset(offset),
      m_count(count) {}

RangeFetch::~RangeFetch() {
    if (m_started && m_startedOk && !m_finished) {
        // The URL thread still writes into the destination and the callback.
        m_callback->Abandon();
        // A request that outlives a quit keeps its callback (the process ends).
        if (!m_callback->IsSynchronous() && !m_callback->AwaitCompletion()) static_cast<void>(m_callback.release());
    }
}

void RangeFetch::Abandon() {
    m_abandoned.store(true);
    // Started, if at all, on the thread that abandons it, so the callback is there.
    if (m_started) m_callback->Abandon();
}

bool RangeFetch::Running() const { return m_started && m_startedOk && !m_finished; }

bool RangeFetch::Ended() const { return !Running() || m_callback->Ended(); }

bool RangeFetch::Plan() {
    const Manifests::TransportItem* transport = m_request.transport;
    if (m_offset < 0 || (transport && m_offset >= m_fileSize)) {
        RecordFailure(0, "Range outside the file", m_request.url, 0);
        return false;
    }
    if (transport && transport->md5size <= 0) {
        RecordFailure(0, "Bad transport item: md5size must be above 0", m_request.url, 0);
        return false;
    }
    const int32_t e = transport ? transport->md5size : 0;
    int64_t streamFirst = 0, streamLast = 0;
    m_skip = MapDataRange(m_fileSize, m_offset, m_count, e, &streamFirst, &streamLast);
    if (m_skip < 0) {
        RecordFailure(0, "Range cannot be mapped onto the remote copy", m_request.url, 0);
        return false;
    }
    if (!transport) {
        m_parts.push_back({m_request.remotePath, streamFirst, streamLast});
    } else {
        PlanSplitRanges(m_request.remotePath, streamFirst, streamLast, transport->splitsize, e, &m_parts);
    }
    // A fetch of whole blocks in one part brings exactly the bytes wanted:
    // when the destination may hold anything after a failure, they are
    // received in place. (Mapped above, so the block end fits 64 bits or
    // lies past the file.)
    int64_t widened = m_count;
    if (transport) {
        int64_t blockEnd = 0;
        if (__builtin_mul_overflow((m_offset + m_count - 1) / e + 1, static_cast<int64_t>(e), &blockEnd))
            blockEnd = INT64_MAX;
        widened = std::min<int64_t>(blockEnd, m_fileSize) - (m_offset - m_skip);
    }
    m_widened = widened;
    m_direct = m_request.scratchDestination && m_parts.size() == 1 && m_skip == 0 &&
               widened == static_cast<int64_t>(m_count);
    // Only data bytes reach the receive string: the whole blocks fetched.
    const size_t reserve = m_direct ? 0 : static_cast<size_t>(std::max<int64_t>(widened, m_count));
    m_callback = std::make_unique<TransportHttpCallback>(&ThreadReceiveBuffer(), reserve);
    m_callback->CheckDigests(e);
    if (m_direct) m_callback->ReceiveInto(m_destination, m_count);
    // The blocks of one part are hashed on the workers as they come, where
    // the data stays put (in place, or in the receive string reserved for
    // it all).
    if (transport && m_parts.size() == 1 && !m_callback->IsSynchronous() && FetchWorkers::Instance().Running() &&
        (m_direct || ThreadReceiveBuffer().capacity() >= static_cast<size_t>(widened)))
        m_callback->CheckBlocksOnWorkers(static_cast<size_t>((widened + e - 1) / e));
    const TransportSettings settings = GetTransportSettings();
    if (!settings.cookieName.empty() && !settings.cookieValue.empty())
        m_callback->SetCookie(settings.cookieName, settings.cookieValue);
    return true;
}

void RangeFetch::Start() {
    if (m_started || m_finished || m_count == 0 || DownloadsDisabled() || !IsHttp(m_request.url)) return;
    if (RunControl::QuitRequested()) return;
    if (!Plan()) {
        m_finished = true;  // Finish answers false; the failure is recorded
        return;
    }
    // Only a fetch received in place leaves the thread's receive string
    // alone, so only such a fetch may run while another one is finished;
    // any other is planned again by the thread that finishes it, whose
    // receive string it then uses.
    if (!m_direct) {
        m_callback.reset();
        m_parts.clear();
        return;
    }
    const PlannedPart& part = m_parts[0];
    m_callback->Reset();
    m_callback->SetRange(part.first, part.last);
    if (m_abandoned.load()) return;  // Finish asks nothing and fails
    m_started = true;
    m_startedOk = URL::ServerList::Download(m_request.servers, part.name, m_callback.get(), kFailoverWaitMs);
}

bool RangeFetch::Finish() {
    if (m_finished) return false;
    if (m_started) return FinishHttp();
    if (DownloadsDisabled()) {
        m_finished = true;
        return false;
    }
    if (!IsHttp(m_request.url)) {
        m_finished = true;
        return DownloadRangeBySource(m_request, m_destination, m_fileSize, m_offset, m_count);
    }
    return FinishHttp();
}

bool RangeFetch::FinishHttp() {
    if (m_count == 0) {
        m_finished = true;
        return true;
    }
    if (!m_callback && !Plan()) {
        m_finished = true;
        return false;
    }
    TransportHttpCallback& callback = *m_callback;
    const bool checked = m_request.transport != nullptr;
    uint32_t copied = 0;
    int error = 0;
    bool allParts = !m_parts.empty();
    BlockHasher hasher;
    for (size_t i = 0; i < m_parts.size(); ++i) {
        const PlannedPart& part = m_parts[i];
        // The first attempt of the first part may be under way already.
        const bool launched = i == 0 && m_started;
        if (!launched) {
            callback.Reset();
            callback.SetRange(part.first, part.last);
        }
        bool partDone = false;
        for (int32_t attempt = 0; attempt < m_request.maxretry && !partDone; ++attempt) {
            const bool awaitOnly = launched && attempt == 0;
            if (!awaitOnly) {
                if (attempt > 0) callback.Reset();
                if (RunControl::QuitRequested() || m_abandoned.load()) break;
            }
            const bool handed = awaitOnly ? m_startedOk
                                          : URL::ServerList::Download(m_request.servers, part.name, &callback,
                                                                      kFailoverWaitMs);
            if (!handed) {
                RunControl::SleepMs(kRetryPauseMs);
                error = 1;
                continue;
            }
            // The data of one part is hashed while the rest arrives: in
            // place, or in the receive string, reserved for the whole part;
            // block by block on the workers where there are.
            const ReceiveSink& routed = callback.Sink();
            bool ended = true;
            const bool onWorkers = callback.ChecksOnWorkers();
            const bool hashing = !onWorkers && checked && m_parts.size() == 1 && !callback.IsSynchronous() &&
                                 (m_direct || ThreadReceiveBuffer().capacity() >= static_cast<size_t>(m_widened));
            if (onWorkers) {
                // The workers hash each block as it comes; what is left
                // when the transfer ends is hashed here (BlocksMatched).
                ended = callback.AwaitCompletion();
            } else if (hashing) {
                hasher.Begin(m_direct ? m_destination : ThreadReceiveBuffer().data(),
                             static_cast<uint64_t>(m_widened), m_request.transport->md5size);
                // Hashes what came, then sleeps until a step more came or
                // the transfer ended (the receiving thread wakes it).
                const size_t total = static_cast<size_t>(m_widened);
                size_t seen = 0;
                bool slept = false;
                while (!Lock::TimedWaitEvent(0, callback.Completion())) {
                    if (RunControl::QuitRequested()) {
                        ended = callback.AwaitCompletion();
                        break;
                    }
                    if (slept) g_wakeups.fetch_add(1, std::memory_order_relaxed);
                    const size_t available = routed.Published();
                    slept = available == seen;
                    if (slept) {
                        if (!callback.AwaitProgress(std::min(total, seen + kHashStep))) {
                            ended = callback.AwaitCompletion();
                            break;
                        }
                    } else {
                        hasher.Advance(available);
                        seen = available;
                    }
                }
            } else if (!callback.IsSynchronous()) {
                ended = callback.AwaitCompletion();
            }
            if (!ended) {
                // Quit, and the request does not end: it keeps the callback
                // and the destination; the fetch ends now, failed.
                callback.CancelChecks();
                static_cast<void>(m_callback.release());
                m_finished = true;
                return false;
            }
            if (!callback.Succeeded()) {
                // A server that went silent keeps the download waiting for
                // a whole idle time-out: said at once, not only at the end.
                if (callback.Status() == URL::DOWNLOAD_TIMED_OUT && !RunControl::QuitRequested() &&
                    !m_abandoned.load()) {
                    const std::string& url = callback.RequestUrl().empty() ? m_request.url : callback.RequestUrl();
                    ReportStall({callback.Server(), url, callback.SilentMs(), callback.Received(),
                                 static_cast<uint64_t>(part.last - part.first + 1), attempt + 1, m_request.maxretry});
                }
                RunControl::SleepMs(kRetryPauseMs);
                error = 3;
            } else if (callback.Received() != static_cast<uint64_t>(part.last - part.first + 1)) {
                error = 2;
            } else if (checked && !(onWorkers ? callback.BlocksMatched()
                                    : hashing ? callback.DigestsArrived() && !callback.Sink().Overflowed() &&
                                                    hasher.Matches(callback.Digests())
                                              : callback.DigestsMatched())) {
                error = 4;
            } else {
                partDone = true;
            }
        }
        if (!partDone) {
            allParts = false;
            continue;
        }
        const ReceiveSink& sink = callback.Sink();
        if (sink.Direct()) {
            // Already in place; the single part starts at the destination's front.
            copied = sink.Overflowed() ? 0 : static_cast<uint32_t>(std::min<size_t>(sink.Size(), m_count));
            continue;
        }
        const int64_t from = i == 0 ? m_skip : 0;
        const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(sink.Size()) - from);
        const uint32_t take = static_cast<uint32_t>(std::min<int64_t>(available, m_count - copied));
        std::memcpy(m_destination + copied, sink.Data() + from, take);
        copied += take;
    }
    m_finished = true;
    // A failed try may leave blocks with the workers; the caller may take
    // the destination back once this returns.
    callback.CancelChecks();
    if (allParts && copied == m_count) return true;
    // A fetch nobody wants any more failed for no fault of the download.
    if (m_abandoned.load()) return false;
    if (allParts) error = 5;
    RecordFailure(callback.Status(), ErrorText(error, callback.Status()), m_request.url, callback.HttpStatus(),
                  error == 4);
    return false;
}

uint64_t RangeFetch::Wakeups() { return g_wakeups.load(std::memory_order_relaxed); }

bool GetLastFetchFailure(FetchFailure* out) {
    std::lock_guard<std::mutex> lock(FailureMutex());
    if (g_failed && out != nullptr) *out = LastFailure();
    return g_failed;
}

void ClearLastFetchFailure() {
    std::lock_guard<std::mutex> lock(FailureMutex());
    LastFailure() = FetchFailure{};
    g_failed = false;
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
