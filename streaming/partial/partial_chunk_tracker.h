// Counts the bytes written into chunks that writes fill only in part, so
// that a chunk counts as present once all its bytes came. Counts of a
// partial file destroyed with unfinished chunks are kept process-wide under
// its key and taken over when the same file is reopened in this process.
//
// Thread safety: a tracker belongs to one partial file (used under the
// storage lock); the saved counts have their own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Valdrex {
namespace Storage {

class PartialChunkTracker {
public:
    PartialChunkTracker(std::string key, uint64_t size, int32_t chunkSize);
    ~PartialChunkTracker();
    PartialChunkTracker(const PartialChunkTracker&) = delete;
    PartialChunkTracker& operator=(const PartialChunkTracker&) = delete;

    // Adds `bytes` to the chunk's count; true when the chunk is now complete.
    bool Add(int64_t chunk, uint64_t bytes);
    // Whether some but not all of the chunk's bytes were written.
    bool HasCount(int64_t chunk) const { return m_counts.count(chunk) != 0; }

private:
    uint64_t FullSize(int64_t chunk) const;

    const std::string m_key;
    const uint64_t lastChunkBytes;
    const int32_t m_chunkSize;
    const int64_t chunkCount;
    std::map<int64_t, uint64_t> m_counts;
};

// Forgets every saved count (storage stop).
void ClearSavedChunkCounts();

}  // namespace Storage
}  // namespace Valdrex
