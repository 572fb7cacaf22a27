/*
 * Finds an open archive by its path and passes its handle to the by-handle functions for querying
 * or requesting a file. With no such archive the query answers 1, but the request fails.
 */
#include "streaming/bridge/archive_path_locality.h"

#include "archive/open/archive_open.h"
#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/core_range_requests.h"

namespace Valdrex {
namespace Streaming {

int IsNamedFileLocalInArchive(const char* name, const char* archivePath) {
    if (!IsStreamingInitialized() || !archivePath) return 1;
    const HVARCHIVE archive = FindOpenArchive(archivePath, nullptr);
    // Handle 0 must not reach the lookup, where it means a search of all open archives and could
    // find the name elsewhere.
    if (archive == 0) return 1;
    return IsArchiveFileLocal(archive, name);
}

bool MakeFileLocalInArchive(const char* name, const char* archivePath, bool synchronous,
                            StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue) {
    const HVARCHIVE archive = archivePath ? FindOpenArchive(archivePath, nullptr) : 0;
    FileLocation location;
    if (archive == 0 || !GetFileLocation(archive, name, nullptr, 0, &location)) {
        // MakeLocationLocal is not reached here, so the callback must be told now.
        if (!synchronous) TellCallback(callback, false);
        return false;
    }
    return MakeLocationLocal(location, synchronous, name, status, callback, userValue, &NextDeltaBase);
}

}  // namespace Streaming
}  // namespace Valdrex
