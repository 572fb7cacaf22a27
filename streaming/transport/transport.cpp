#include "streaming/transport/transport.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/transport/transport_callback.h"
#include "streaming/transport/transport_settings.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

constexpr uint32_t kFailoverWaitMs = 1000;
constexpr uint32_t kRetryPauseMs = 10;
constexpr int64_t kDigestLength = 32;

using Fetcher = bool (*)(const TransportRequest&, void*, int64_t, int64_t, uint32_t);
struct Scheme {
    const char* prefix;
    Fetcher fetch;
};
const Scheme kSchemes[] = {{"file://", &CopyLocalRange}, {"http://", &DownloadHttpRange}};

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

}  // namespace

TransportRequest::~TransportRequest() {
    if (servers) servers->Release();
}

void TransportRequest::SetServers(URL::ServerList* list) {
    if (list) list->AddRef();
    if (servers) servers->Release();
    servers = list;
}

bool DownloadRangeBySource(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                           uint32_t count) {
    if (DownloadsDisabled()) return false;
    for (const Scheme& scheme : kSchemes) {
        if (strncasecmp(request.url.c_str(), scheme.prefix, std::strlen(scheme.prefix)) == 0)
            return scheme.fetch(request, destination, fileSize, offset, count);
    }
    return false;
}

bool CopyLocalRange(const TransportRequest& request, void* destination, int64_t /*fileSize*/, int64_t offset,
                    uint32_t count) {
    const std::string path = request.url.substr(std::strlen("file://"));
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_READ | File::OPEN_EXISTING, &handle)) return false;
    const bool ok = File::ReadExact(handle, destination, offset, count, 0);
    File::Close(handle);
    return ok;
}

int64_t MapDataRange(int64_t fileSize, int64_t offset, uint32_t count, int32_t md5size, int64_t* streamFirst,
                     int64_t* streamLast) {
    if (md5size <= 0) {
        *streamFirst = offset;
        *streamLast = offset + static_cast<int64_t>(count) - 1;
        return 0;
    }
    const int64_t e = md5size;
    const int64_t inBlock = offset % e;
    const int64_t lastWanted = offset + static_cast<int64_t>(count) - 1;
    const int64_t lastByte = std::min((lastWanted / e + 1) * e - 1, fileSize - 1);
    *streamFirst = offset - inBlock + (offset / e) * kDigestLength;
    *streamLast = lastByte + kDigestLength * (lastByte / e + 1);
    return inBlock;
}

void PlanSplitRanges(const std::string& remotePath, int64_t streamFirst, int64_t streamLast, int32_t splitsize,
                     int32_t md5size, std::vector<PlannedPart>* parts) {
    if (splitsize <= 0) {
        parts->push_back({remotePath, streamFirst, streamLast});
        return;
    }
    const int64_t digests = md5size > 0 ? static_cast<int64_t>(splitsize) / md5size : 0;
    const int64_t partSize = splitsize + digests * kDigestLength;
    const int64_t firstPart = streamFirst / partSize;
    const int64_t lastPart = streamLast / partSize;
    for (int64_t k = firstPart; k <= lastPart; ++k) {
        const int64_t first = k == firstPart ? streamFirst % partSize : 0;
        const int64_t last = k == lastPart ? streamLast % partSize : partSize - 1;
        parts->push_back({remotePath + "." + std::to_string(k), first, last});
    }
}

bool VerifyMd5Blocks(std::string* received, int32_t md5size) {
    if (received->empty() || md5size <= 0) return false;
    char* bytes = received->data();
    const size_t size = received->size();
    size_t at = 0, kept = 0;
    while (at < size) {
        const size_t left = size - at;
        if (left <= static_cast<size_t>(kDigestLength)) return false;
        const size_t data = std::min(static_cast<size_t>(md5size), left - kDigestLength);
        uint8_t digest[16];
        Hash::MD5(digest, bytes + at, data);
        const char* hex = bytes + at + data;
        uint8_t expected[16];
        if (Hex::ToDigest(expected, hex, kDigestLength) == nullptr || std::memcmp(digest, expected, 16) != 0)
            return false;
        std::memmove(bytes + kept, bytes + at, data);
        kept += data;
        at += data + kDigestLength;
    }
    received->resize(kept);
    return true;
}

bool DownloadHttpRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                       uint32_t count) {
    if (count == 0) return true;
    const Manifests::TransportItem* transport = request.transport;
    if (offset < 0 || (transport && offset >= fileSize)) {
        RecordFailure(0, "Range outside the file", request.url, 0);
        return false;
    }
    if (transport && transport->md5size <= 0) {
        RecordFailure(0, "Bad transport item: md5size must be above 0", request.url, 0);
        return false;
    }
    const int32_t e = transport ? transport->md5size : 0;
    std::string& receive = ThreadReceiveBuffer();
    const size_t reserve = transport ? count + (count / e + 2) * kDigestLength : count;
    TransportHttpCallback callback(&receive, reserve);
    callback.CheckDigests(e);
    auto* bytes = static_cast<char*>(destination);

    std::vector<PlannedPart> parts;
    int64_t skip = 0;
    if (!transport) {
        parts.push_back({request.remotePath, offset, offset + count - 1});
    } else {
        int64_t streamFirst = 0, streamLast = 0;
        skip = MapDataRange(fileSize, offset, count, e, &streamFirst, &streamLast);
        PlanSplitRanges(request.remotePath, streamFirst, streamLast, transport->splitsize, e, &parts);
    }
    // A fetch of whole blocks in one part brings exactly the bytes wanted:
    // when the destination may hold anything after a failure, they are
    // received in place.
    const int64_t widened =
        transport ? std::min<int64_t>(((offset + count - 1) / e + 1) * e, fileSize) - (offset - skip) : count;
    if (request.scratchDestination && parts.size() == 1 && skip == 0 && widened == static_cast<int64_t>(count))
        callback.ReceiveInto(bytes, count);

    const TransportSettings settings = GetTransportSettings();
    uint32_t copied = 0;
    int error = 0;
    bool allParts = !parts.empty();
    for (size_t i = 0; i < parts.size(); ++i) {
        const PlannedPart& part = parts[i];
        callback.Reset();
        callback.SetRange(part.first, part.last);
        if (!settings.cookieName.empty() && !settings.cookieValue.empty())
            callback.SetCookie(settings.cookieName, settings.cookieValue);
        bool partDone = false;
        for (int32_t attempt = 0; attempt < request.maxretry && !partDone; ++attempt) {
            if (attempt > 0) callback.Reset();
            if (RunControl::QuitRequested()) break;
            if (!URL::ServerList::Download(request.servers, part.name, &callback, kFailoverWaitMs)) {
                RunControl::SleepMs(kRetryPauseMs);
                error = 1;
                continue;
            }
            if (!callback.IsSynchronous()) Lock::WaitEvent(callback.Completion());
            if (!callback.Succeeded()) {
                RunControl::SleepMs(kRetryPauseMs);
                error = 3;
            } else if (callback.Received() != static_cast<uint64_t>(part.last - part.first + 1)) {
                error = 2;
            } else if (transport && !callback.DigestsMatched()) {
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
            copied = sink.Overflowed() ? 0 : static_cast<uint32_t>(std::min<size_t>(sink.Size(), count));
            continue;
        }
        const int64_t from = i == 0 ? skip : 0;
        const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(sink.Size()) - from);
        const uint32_t take = static_cast<uint32_t>(std::min<int64_t>(available, count - copied));
        std::memcpy(bytes + copied, sink.Data() + from, take);
        copied += take;
    }
    if (allParts && copied == count) return true;
    if (allParts) error = 5;
    RecordFailure(callback.Status(), ErrorText(error, callback.Status()), request.url, callback.HttpStatus(),
                  error == 4);
    return false;
}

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
