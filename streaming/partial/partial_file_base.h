// What both forms of partial file share: the file's size, chunk size and
// file version, the presence bitfield (one bit per chunk, 1 = present), the
// lock file that makes this process the bitfield's writer, and every range
// question asked of the bits. The forms differ in where the bitfield and
// header live on disk (PartialFile: behind the data; SplitPartialFile: in
// "<name>.meta").
//
// Thread safety: writes (WriteChunks, WriteData, SetRangeLocal,
// SetRangeRemote, FlushBitfield, Close) run under the storage registry's
// lock; the range questions and Read may run on any thread at the same
// time. A chunk's bit is set only after its bytes are in the data file.
#pragma once

#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "streaming/partial/chunk_bitfield.h"
#include "streaming/partial/lock_file.h"
#include "streaming/partial/partial_chunk_tracker.h"
#include "streaming/partial/partial_source.h"
#include "streaming/partial/storage_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Valdrex {
namespace Storage {

// Options of the opens (the streaming layer passes the source alone).
struct OpenOptions {
    int32_t status = 1;  // 5 = cancelled: the open stops trying
    bool (*progress)(int64_t position, void* userData) = nullptr;
    void* userData = nullptr;
    bool sparse = false;
    // Where the chunks are to come from; null or not known: a stored file
    // is resumed whatever it records, as before sources were recorded.
    const PartialSource* source = nullptr;
};

class PartialFileBase : public BackingStore {
public:
    ~PartialFileBase() override;

    // StorageSource
    bool Read(void* buffer, uint64_t offset, uint64_t length) override;
    bool SkipLocalChunks(ChunkRange* range) override;
    bool MeasureMissingRun(ChunkRange* range) override;
    void AlignToChunks(ChunkRange* range) override;

    int32_t GetChunkSize() const { return m_chunkSize; }
    uint64_t Size() const { return m_size; }
    uint32_t FileVersion() const { return m_fileVersion; }
    int64_t ChunkCount() const;
    // All of the file when complete, else the present chunks' bytes.
    uint64_t GetLocalSize() const;

    // Whole chunks at a chunk boundary; a short chunk only at the file's end.
    virtual bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) = 0;
    virtual bool FlushBitfield() = 0;
    // Writes the bits not yet on disk once they are due (the single form
    // gathers them for a while); answers in how many ms the bits dirty now
    // will be due, or kNoFlushDue when none wait.
    static constexpr uint32_t kNoFlushDue = UINT32_MAX;
    virtual uint32_t FlushBitfieldWhenDue() { return kNoFlushDue; }
    virtual void Close() = 0;
    // Bytes anywhere in the file; marks the chunks they complete.
    virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t length) = 0;
    virtual void MarkBitfieldDirty(int32_t /*first*/, int32_t /*last*/) {}

    void SetRangeLocal(uint64_t offset, uint32_t length);
    bool IsRangeLocal(uint64_t offset, uint64_t length) const;
    uint64_t GetLocalAmount(uint64_t offset, uint64_t length) const;
    bool SetRangeRemote(uint64_t offset, uint64_t length);
    // The first run of absent chunks in the range (all zero when none); true
    // when the run reaches the range's end or nothing is missing.
    bool FindMissingRange(uint64_t offset, uint64_t length, ChunkRange* out) const;
    bool IsComplete() const { return m_complete.load(std::memory_order_acquire); }
    bool LacksLock() const { return m_lock.LacksLock(); }
    // Same size and file version, and the data file is `name` ("\" read as
    // "/", case ignored).
    bool Matches(const char* name, uint64_t size, uint32_t fileVersion) const;
    bool HasFileValue(uint32_t fileVersion) const { return m_fileVersion == fileVersion; }
    bool IsChunkPresent(int64_t chunk) const;
    void SetFileVersion(uint32_t fileVersion) { m_fileVersion = fileVersion; }
    // Where the chunks come from, as the stored file records it.
    const PartialSource& Source() const { return m_source; }
    // Sets the length of `handle`, a file on this object's stack.
    bool SetDataFileLength(File::FileHandle* handle, uint64_t length);
    const std::string& Path() const { return m_path; }

protected:
    PartialFileBase(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion);
    // Marks chunks [first, last] present and dirty.
    void SetChunks(int64_t first, int64_t last);
    void UpdateComplete();
    // Made on first use, taking over the counts a former object of this file
    // left in this process.
    PartialChunkTracker& ChunkTracker();

    File::Layer* m_stack = nullptr;  // counted
    std::string m_path;
    File::FileHandle* m_dataFile = nullptr;
    uint64_t m_size;
    int32_t m_chunkSize;
    uint32_t m_fileVersion;
    PartialSource m_source;
    ChunkBitfield* m_bitfield = nullptr;
    std::atomic<bool> m_complete{false};
    LockFile m_lock;
    std::unique_ptr<PartialChunkTracker> partialChunks;
};

}  // namespace Storage
}  // namespace Valdrex
