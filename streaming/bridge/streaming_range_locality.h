// The archive library's range-locality interface answered by streaming: a
// core file opened through the streaming layer is streamed, its ranges are
// present when their chunks are in its partial file, and marking a range
// missing clears its chunks so that they are fetched again; a delta file's
// chain is followed through its bases (IsArchiveFileLocal). Installed by
// InitializeStreaming and removed by ShutdownStreaming.
#pragma once

#include "archive/io/range_locality.h"

namespace Valdrex {
namespace Streaming {

class StreamingRangeLocality : public Vellio::RangeLocality {
public:
    bool IsStreamed(File::FileHandle* coreFile) override;
    bool IsRangePresent(File::FileHandle* coreFile, uint64_t offset, uint64_t length) override;
    bool MarkRangeMissing(File::FileHandle* coreFile, uint64_t offset, uint64_t length) override;
    int IsDeltaChainPresent(HVARCHIVE archive, const char* name) override;
};

void InstallStreamingRangeLocality();
void RemoveStreamingRangeLocality();

}  // namespace Streaming
}  // namespace Valdrex
