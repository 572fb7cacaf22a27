// Making the stored bytes of one archive file local: its physical span in
// the archive's core file (the stored size plus 16 bytes of MD5 for every
// started chunk of the archive's MD5 chunk size), then, for a delta file,
// the span of each patch base along its chain. Synchronous requests wait
// (RequestStreamingData); asynchronous ones hand a DeltaCompletionCallback
// down the chain, so the caller's callback learns the combined success once.
// The base of an asynchronous level is looked up on a short-lived thread of
// its own ("Streaming Delta Chain"), never on the thread that completed the
// request: that may be the storage thread under the registry lock, and the
// lookup takes archive locks that readers hold while they wait for data.
//
// How a delta's base is found is the archive library's business: the
// caller passes the lookup (DeltaBaseFinder).
#pragma once

#include "archive/handle/archive_handle.h"
#include "archive/table/block_entry.h"
#include "core/file/file_types.h"
#include "streaming/api/streaming_api.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Valdrex {
namespace Streaming {

struct FileLocation {
    HVARCHIVE archive = 0;
    File::FileHandle* archiveFile = nullptr;  // the archive's own core file, valid while the archive is open
    // The core file's streamed path id (0: not streamed): what requests
    // made after the archive may have closed go by.
    uint32_t archivePathId = 0;
    uint64_t headerOffset = 0;                // of the archive within its core file
    uint32_t md5ChunkSize = 0;                // 0: no MD5 area
    Vellio::BlockEntry block;
};

// The location is a delta file: its delta flag, or a patch bit of its block
// flags (the bits by which the archive library reads it as a patch).
bool IsDeltaLocation(const FileLocation* location);

// n + 16 x ceil(n / c); n when c or n is 0.
uint64_t PhysicalLength(uint64_t n, uint32_t md5ChunkSize);

// 0 not a delta, 1 `location` now describes the base, 2 the base cannot be found.
// Each base lies in an archive after the previous one's, so a chain longer
// than this is a loop of bases: it ends as a failure.
constexpr int kMaxDeltaChainLevels = 256;
using DeltaBaseFinder = std::function<int32_t(FileLocation* location, const std::string& name)>;

// Synchronous: true when every span along the chain ended local; a request
// that was given up, a base not found and a loop of bases are failures.
// Asynchronous: whether the first request was accepted; `callback` learns
// the chain's combined success once (failure too when the first request
// was refused), on the thread that completes the last request or on a
// chain thread.
bool MakeLocationLocal(const FileLocation& location, bool synchronous, const std::string& name,
                       StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue,
                       const DeltaBaseFinder& nextBase);

}  // namespace Streaming
}  // namespace Valdrex
