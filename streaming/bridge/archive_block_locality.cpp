/*
 * Turns a block index of an archive or view into one span of the root archive's core file and
 * passes it to the streaming calls that query or request file ranges. Both public functions
 * resolve the block first and find nothing to do for an empty span. They differ when resolving
 * fails: the query answers 1, the request false.
 */
#include "streaming/bridge/archive_block_locality.h"

#include "archive/handle/archive_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/archive_tables.h"
#include "archive/table/table_loader.h"
#include "streaming/api/streaming_api.h"
#include "streaming/bridge/stored_range_spans.h"

#include <algorithm>

namespace Valdrex {
namespace Streaming {

namespace {

// Views nest only as deep as the archive manager has slots.
constexpr int kMaxViewDepth = 256;

// The block's location in its root archive; false when none resolves.
bool LocateBlock(HVARCHIVE archive, uint32_t blockIndex, FileLocation* out) {
    Vellio::ArchiveLock root(archive);
    // Ends at an archive without a parent, or with an empty lock when a parent does not resolve,
    // hence the second test of root below. The depth limit stops a cycle of parent handles from
    // looping forever.
    for (int depth = 0; root && root->parentHandle != 0; ++depth) {
        if (depth == kMaxViewDepth) return false;
        root.Reset(root->parentHandle);
    }
    if (!root || !Vellio::InitializeTables(root.get())) return false;
    Vellio::ArchiveFile* data = root->DataFile();
    if (!data || !data->coreFile) return false;
    out->archive = root->handle;
    out->archiveFile = data->coreFile;
    out->headerOffset = root->headerOffset;
    out->md5ChunkSize = root->Md5ChunkSize();
    out->block = Vellio::GetBlockEntry(root.get(), blockIndex);
    return true;
}

}  // namespace

int IsArchiveBlockLocal(HVARCHIVE archive, uint32_t blockIndex) {
    FileLocation location;
    CoreRanges ranges;
    if (!LocateBlock(archive, blockIndex, &location) || !WholeSpanToCore(location, &ranges) || ranges.count == 0)
        return 1;
    return IsFileRangeLocal(location.archiveFile, ranges.range[0].offset, ranges.range[0].length);
}

bool MakeArchiveBlockRangeLocal(HVARCHIVE archive, uint32_t blockIndex, uint64_t offset, uint64_t length,
                                bool synchronous) {
    FileLocation location;
    CoreRanges ranges;
    if (!LocateBlock(archive, blockIndex, &location) || !WholeSpanToCore(location, &ranges)) return false;
    // The whole span is one range; the request is a part of it.
    const uint64_t span = ranges.count == 0 ? 0 : ranges.range[0].length;
    // Testing offset first keeps span - offset from wrapping and range[0] from being read when
    // there is none. With a span of 100, offset 90 and length 50 ask for 10 bytes.
    if (offset >= span || length == 0) return true;
    const uint64_t start = ranges.range[0].offset + offset;
    const uint64_t count = std::min(length, span - offset);
    if (synchronous) return RequestStreamingData(location.archiveFile, start, count, nullptr, 0);
    return RequestStreamingDataAsync(location.archiveFile, start, count, nullptr, 0);
}

}  // namespace Streaming
}  // namespace Valdrex
