// A source of chunk data for the storage (the HTTP source, a partial file,
// the cache source) and the chunk-range record its range questions work on.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Storage {

enum SourceKind : int32_t { SOURCE_HTTP = 0, SOURCE_PARTIAL_FILE = 3, SOURCE_CACHE = 4 };

// A byte range with its number of chunks; also the fetch cursor.
struct ChunkRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    int32_t count = 0;
    bool done = false;
};
// The cursor of a fetch: the run of missing chunks it works on next.
using FetchCursor = ChunkRange;

class StorageSource {
public:
    explicit StorageSource(int32_t kind) : m_kind(kind) {}
    virtual ~StorageSource() = default;
    StorageSource(const StorageSource&) = delete;
    StorageSource& operator=(const StorageSource&) = delete;

    int32_t GetKind() const { return m_kind; }
    // Exactly `length` bytes at `offset`; false when they cannot all come.
    virtual bool Read(void* buffer, uint64_t offset, uint64_t length) = 0;
    // Moves the range's start past the chunks this source has; true when a
    // missing chunk was reached, false when the whole range is present.
    virtual bool SkipLocalChunks(ChunkRange*) { return false; }
    // Cuts the range to the run of missing chunks at its start.
    virtual bool MeasureMissingRun(ChunkRange*) { return false; }
    // Widens the range to whole chunks (cut to the file) and counts them.
    virtual void AlignToChunks(ChunkRange*) {}

private:
    const int32_t m_kind;
};

// A source that also stores chunks.
class BackingStore : public StorageSource {
public:
    using StorageSource::StorageSource;
};

}  // namespace Storage
}  // namespace Valdrex
