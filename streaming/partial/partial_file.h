// The single-file partial file ("ptv3"): the data at its final offsets,
// then the presence bitfield, then the 24-byte trailer (partial_trailer.h),
// all in the streamed file's own name. A finished file keeps its bitfield
// and trailer; a file exactly `size` bytes long is taken as finished.
//
// Opening makes the lock file "<name>.lock" first: its holder builds a new
// file's header and writes the bitfield: the bits of the chunks written are
// on disk within a second (kFlushIntervalMs) or 32 MiB of chunks, whichever
// comes first (the storage thread flushes due bits also while no data
// comes), and at close. So a process killed while it downloads loses at
// most that much of what reached the file. Other processes may only open a
// well-formed file.
// A stored file whose size, file version (its absolute value) or chunk size
// differ from the expected ones is started afresh; so is one that misses
// chunks and was begun from another source than the one the open names
// (options->source), or records none (a file of an older program): its
// chunks could be another file's. Each such fresh start is told
// (fresh_start.h). A file opened with a known source records it
// (partial_trailer.h: version 4); one opened without is written as before.
//
// Files are created 0644 (lock files 0600) less the inherited mask, never
// through a symbolic link. Thread safety as PartialFileBase.
#pragma once

#include "core/file/posix_layer.h"
#include "core/hash/md5.h"
#include "streaming/partial/partial_file_base.h"

namespace Valdrex {
namespace Storage {

class PartialFile : public PartialFileBase {
public:
    // Opens or creates the file on `stack` (retrying 11 times over about
    // 55 s while it cannot be had); null when it cannot, and then no lock
    // file is left behind.
    static PartialFile* Open(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                             OpenOptions* options);
    ~PartialFile() override;

    bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) override;
    bool FlushBitfield() override;
    uint32_t FlushBitfieldWhenDue() override;
    void Close() override;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    void MarkBitfieldDirty(int32_t first, int32_t last) override;
    // Every chunk present, and the whole bitfield written at the next flush.
    void MarkComplete();
    // For a sparse file held by this process: when the volume holding the
    // data file can hold sparse files, makes it sparse and gives back the
    // disk space of every run of absent chunks. The POSIX layer reports no
    // volume as able to, so there this does nothing.
    void ReclaimAbsentRanges();

private:
    friend PartialFile* OpenPartialFileOnHandle(File::FileHandle* handle, bool initialise, bool withLock);
    PartialFile(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion);
    bool LoadOrInitBitfield();
    bool InitBitfield(bool allPresent);
    bool RebuildHeader();
    bool WritePartialFileTrailer(bool flush);
    bool WriteBitfieldRange(int32_t first, int32_t last);
    bool PreallocateDataFile();
    // Where the source record (or, without one, the trailer) lies.
    uint64_t RecordOffset() const;
    // The whole file: data, bitfield, source record, trailer.
    uint64_t StoredLength() const;
    Hash::MD5Value BitfieldDigest() const;

    File::PreallocateRequest preallocation;
    bool sparse = false;
    int32_t dirtyFirst = -1;  // the chunks whose bits are not yet on disk; -1: none
    int32_t dirtyLast = -1;
    uint64_t lastFlush;  // ms of the monotonic clock
    int64_t dirtyChunks = 0;  // chunks written since the last flush
    Hash::MD5Value loadedDigest{};  // of the bitfield as it was read
    bool loaded = false;
    bool opened = false;
    bool diskFailure = false;
};

// PartialFile::Open by its free name.
PartialFile* OpenPartialFile(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                             OpenOptions* options);

// A partial file over `handle`, a file already open on the stack beneath the
// streaming layer, which the object then owns and closes. With `initialise`
// the file becomes a new partial file of its current length with no chunk
// present (its bitfield and trailer are appended, so the lock is needed);
// without, its trailer is read and must describe it exactly (in the
// process's chunk size, as for the opens). With
// `withLock` the lock "<path>.lock" is tried. Null when initialising or
// reading fails; the handle is then still the caller's.
PartialFile* OpenPartialFileOnHandle(File::FileHandle* handle, bool initialise, bool withLock);

// The same on the stack beneath the streaming layer.
PartialFile* OpenPartialFileBelowStreaming(const char* path, uint64_t size, uint32_t fileVersion,
                                           OpenOptions* options);

// Whether the directory part of `path` exists on `stack`, creating it and
// its parents when not.
bool EnsureParentDirectory(File::Layer** stack, const char* path);

// The waits between the 11 attempts of an open, in milliseconds.
extern const uint32_t kOpenRetryWaitsMs[10];

}  // namespace Storage
}  // namespace Valdrex
