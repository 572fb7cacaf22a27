/*
 * Routes a range request by its URL prefix to a local file copy or to the calling thread's
 * read-ahead, and holds the arithmetic for checked downloads. In a checked stream each block of
 * data is followed by its MD5 digest as 32 hex digits. MapDataRange therefore turns data offsets
 * into stream offsets, PlanSplitRanges cuts a stream range into numbered parts, and
 * VerifyMd5Blocks checks received bytes and strips the digests.
 */
#include "streaming/transport/transport.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/transport/range_fetch.h"
#include "streaming/transport/read_ahead.h"
#include "streaming/transport/transport_settings.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

constexpr int64_t kDigestLength = 32;

using Fetcher = bool (*)(const TransportRequest&, void*, int64_t, int64_t, uint32_t);
struct Scheme {
    const char* prefix;
    Fetcher fetch;
};
const Scheme kSchemes[] = {{"file://", &CopyLocalRange}, {"http://", &DownloadHttpRange}};

}  // namespace

TransportRequest::~TransportRequest() {
    if (servers) servers->Release();
}

void TransportRequest::SetServers(URL::ServerList* list) {
    // The new list is referenced before the old one is released, so setting the same list again
    // cannot drop its last reference.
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

// Returns how many bytes of the first block precede `offset`, or -1 on failure. With 1000-byte
// blocks in a 5000-byte file, 600 bytes at 1500 need data 1000 to 2999; one digest lies before
// them and three up to their end, so the stream range is 1032 to 3095 and the result 500.
int64_t MapDataRange(int64_t fileSize, int64_t offset, uint32_t count, int32_t md5size, int64_t* streamFirst,
                     int64_t* streamLast) {
    // Huge manifest sizes must fail here, not wrap: every step is checked.
    int64_t lastWanted = 0;
    if (offset < 0 || fileSize < 0 || __builtin_add_overflow(offset, static_cast<int64_t>(count) - 1, &lastWanted))
        return -1;
    if (md5size <= 0) {
        *streamFirst = offset;
        *streamLast = lastWanted;
        return 0;
    }
    const int64_t e = md5size;
    const int64_t inBlock = offset % e;
    // The end of the last wanted block, or of the file when that comes first.
    int64_t blockEnd = 0;
    // An end too large for 64 bits is capped, and the file's last byte then decides.
    if (__builtin_mul_overflow(lastWanted / e + 1, e, &blockEnd)) blockEnd = INT64_MAX;
    else blockEnd -= 1;
    const int64_t lastByte = std::min(blockEnd, fileSize - 1);
    int64_t firstDigests = 0, lastDigests = 0, first = 0, last = 0;
    if (__builtin_mul_overflow(offset / e, kDigestLength, &firstDigests) ||
        __builtin_add_overflow(offset - inBlock, firstDigests, &first) ||
        __builtin_mul_overflow(lastByte / e + 1, kDigestLength, &lastDigests) ||
        __builtin_add_overflow(lastByte, lastDigests, &last))
        return -1;
    *streamFirst = first;
    *streamLast = last;
    return inBlock;
}

void PlanSplitRanges(const std::string& remotePath, int64_t streamFirst, int64_t streamLast, int32_t splitsize,
                     int32_t md5size, std::vector<PlannedPart>* parts) {
    if (splitsize <= 0) {
        parts->push_back({remotePath, streamFirst, streamLast});
        return;
    }
    const int64_t digests = md5size > 0 ? static_cast<int64_t>(splitsize) / md5size : 0;
    // A part holds `splitsize` data bytes plus their digests. With splitsize 1000 and md5size 500
    // that is 1064, so stream bytes 1000 to 2200 become part 0 from 1000 to 1063, all of part 1,
    // and part 2 from 0 to 72.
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
        // At least one data byte must precede each digest; this also keeps the subtraction below
        // from wrapping. The last block may be short.
        if (left <= static_cast<size_t>(kDigestLength)) return false;
        const size_t data = std::min(static_cast<size_t>(md5size), left - kDigestLength);
        uint8_t digest[16];
        Hash::MD5(digest, bytes + at, data);
        const char* hex = bytes + at + data;
        uint8_t expected[16];
        if (Hex::ToDigest(expected, hex, kDigestLength) == nullptr || std::memcmp(digest, expected, 16) != 0)
            return false;
        // Data slides left over the digests already checked, so source and destination can
        // overlap. After a later mismatch the string stays partly compacted and must not be used.
        std::memmove(bytes + kept, bytes + at, data);
        kept += data;
        at += data + kDigestLength;
    }
    received->resize(kept);
    return true;
}

bool DownloadHttpRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                       uint32_t count) {
    return ThreadReadAhead().Fetch(request, destination, fileSize, offset, count);
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
