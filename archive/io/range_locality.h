// The interface through which the archive library asks whether a byte range
// of a streamed file is present on disk, and marks a range as missing so
// that it is fetched again. The streaming module implements it and installs
// it while streaming runs; with none installed every file counts as not
// streamed and every range as present, and nothing can be marked.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Vellio {

class RangeLocality {
public:
    virtual ~RangeLocality() = default;
    // The file was opened through the streaming layer and has storage.
    virtual bool IsStreamed(File::FileHandle* coreFile) = 0;
    virtual bool IsRangePresent(File::FileHandle* coreFile, uint64_t offset, uint64_t length) = 0;
    // Clears the presence of the range; false when the file is not streamed.
    virtual bool MarkRangeMissing(File::FileHandle* coreFile, uint64_t offset, uint64_t length) = 0;
    // Whether the stored bytes of the delta file `name` of `archive` and of
    // each patch base along its chain are present: 1 yes, 0 not yet, -1 the
    // file or a base cannot be found. Only the implementer can follow the
    // chain (its bases lie in other archives); one that does not answers
    // kChainNotJudged, and the file is judged by its own stored bytes.
    virtual int IsDeltaChainPresent(HVARCHIVE archive, const char* name);
};

constexpr int kChainNotJudged = -2;

// Installs (or with null removes) the implementation; answers the previous one.
RangeLocality* SetRangeLocality(RangeLocality* locality);

bool IsFileStreamed(File::FileHandle* coreFile);
bool IsFileRangePresent(File::FileHandle* coreFile, uint64_t offset, uint64_t length);
bool MarkFileRangeMissing(File::FileHandle* coreFile, uint64_t offset, uint64_t length);
// kChainNotJudged while no implementation is installed.
int IsDeltaFileChainPresent(HVARCHIVE archive, const char* name);

}  // namespace Vellio
}  // namespace Valdrex
