// The streaming transport: fetches one byte range of one streamed file from
// its remote copy. "file://" URLs are copied from a local file; "http://"
// URLs are downloaded over the manifest's server list, each part tried up
// to maxretry times.
//
// Remote copy layout (e = md5size, S = splitsize of the file's transport):
//
//   no transport   the plain file
//   md5size e      blocks of e data bytes (the last may be shorter), each
//                  followed by its MD5 as 32 hex characters (either case):
//                  data byte x lies at stream position x + (x div e) * 32
//   splitsize S    the stream cut into parts "<remote path>.<k>" of
//                  P = S + (S div e) * 32 bytes; S <= 0: one unsplit stream
//
// A range is widened to whole blocks, fetched part by part, every block's
// digest checked, and only the wanted data bytes copied out.
#pragma once

#include "core/lock/ref_counted.h"
#include "core/url/server_list.h"
#include "streaming/manifest/manifest_items.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

// How long a server may keep a fetch waiting for its answer before the
// fetch moves on to the next server of the list.
constexpr uint32_t kFailoverWaitMs = 1000;

struct TransportRequest {
    TransportRequest() = default;
    ~TransportRequest();
    TransportRequest(const TransportRequest&) = delete;
    TransportRequest& operator=(const TransportRequest&) = delete;
    // Takes a reference to `list` (may be null).
    void SetServers(URL::ServerList* list);

    const Manifests::TransportItem* transport = nullptr;
    std::string url;         // chosen server location + remote path: scheme, messages
    std::string remotePath;  // path + display name, relative to any server
    int32_t maxretry = 10;
    URL::ServerList* servers = nullptr;  // counted
    // The destination may hold anything after a failed fetch (a pool
    // buffer given back on failure), so data may be received in place.
    bool scratchDestination = false;
};

// One part of a planned fetch: the remote name and its byte range within it.
struct PlannedPart {
    std::string name;
    int64_t first;
    int64_t last;
};

// Fetches `count` bytes at `offset` of a file of `fileSize` bytes into
// `destination`; picks the fetcher by the URL's scheme ("file://", then
// "http://", without case). False when downloads are disabled, for any
// other scheme, or when the fetch fails (recorded with component 21).
bool DownloadRangeBySource(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                           uint32_t count);

// The last fetch that failed in this process (any thread), for the caller
// that only sees its request given up: what failed, where, and whether it
// was a block's digest (the data came but was not what the server's copy
// says). Cleared when streaming starts.
struct FetchFailure {
    std::string text;  // "MD5 check failed", "DownloadURL failed - Timed out", ...
    std::string url;   // the server location and remote path
    int httpStatus = 0;
    bool digestMismatch = false;
};
bool GetLastFetchFailure(FetchFailure* out);
void ClearLastFetchFailure();
bool CopyLocalRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                    uint32_t count);
bool DownloadHttpRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset,
                       uint32_t count);

// The stream range (first, last) that holds data bytes [offset, offset +
// count) of a file of `fileSize` bytes with blocks of `md5size`, widened to
// whole blocks; answers the offset's position within its block, or -1
// (outputs untouched) when a negative offset or size is given or a stream
// position would not fit 64 bits.
int64_t MapDataRange(int64_t fileSize, int64_t offset, uint32_t count, int32_t md5size, int64_t* streamFirst,
                     int64_t* streamLast);

// Appends the parts of the stream range [streamFirst, streamLast] of a copy
// split every `splitsize` data bytes (unsplit for splitsize <= 0, named
// `remotePath` itself).
void PlanSplitRanges(const std::string& remotePath, int64_t streamFirst, int64_t streamLast, int32_t splitsize,
                     int32_t md5size, std::vector<PlannedPart>* parts);

// Checks each block's digest in `received` (data then 32 hex characters)
// and leaves only the data of the blocks, back to back. False for an empty
// string, a block without room for its digest or a digest that differs.
bool VerifyMd5Blocks(std::string* received, int32_t md5size);

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
