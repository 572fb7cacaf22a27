/*
 * Adds up the local and total bytes of a whole file, found either by name through the archive
 * lookup or from an open handle, whose span is turned into core-file ranges and counted.
 */
#include "streaming/bridge/file_local_amounts.h"

#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/core_range_requests.h"

namespace Valdrex {
namespace Streaming {

bool GetFileLocalAmounts(const char* name, uint64_t* local, uint64_t* total) {
    return GetArchiveFileLocalAmounts(0, name, 0, UINT64_MAX, local, total);
}

bool GetOpenFileLocalAmounts(HVFILE file, uint64_t* local, uint64_t* total) {
    if (!file || !file->file) return false;
    FileLocation location;
    CoreRanges ranges;
    if (GetOpenFileLocation(file, &location)) {
        if (!WholeSpanToCore(location, &ranges)) return false;
    } else if (file->file->entry.storedSize > 0) {
        // Without an archive location the bytes start at position 0; nothing stored leaves the
        // list empty and the sums unchanged.
        ranges.range[ranges.count++] = {0, file->file->entry.storedSize};
    }
    CountCoreRanges(location.archiveFile, ranges, local, total);
    return true;
}

}  // namespace Streaming
}  // namespace Valdrex
