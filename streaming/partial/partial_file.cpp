/*
 * Opens, resumes, fills and closes a partial file, which holds the data followed by its bitfield,
 * an optional source record and a trailer. Opening takes the lock, then either loads the stored
 * bits or starts afresh with a new header. Writes put the data down first, set the bits in memory
 * and gather them in one dirty range, which a flush later copies behind the data. Only the lock
 * holder writes that metadata. Close flushes what is left before the data file is closed, and a
 * digest of the bits taken at load tells it whether anything changed.
 */
#include "streaming/partial/partial_file.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/util/run_control.h"
#include "platform/path_text.h"
#include "streaming/partial/fresh_start.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace Valdrex {
namespace Storage {

// Entry n - 1 is the wait before attempt n, and the first attempt has none. Unscaled, all ten
// waits add up to 55.6 seconds.
const uint32_t kOpenRetryWaitsMs[10] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000};

namespace {

// The bits of written chunks reach the disk within this time (under the
// run-control scale) or this many chunks, whichever comes first: a few
// bytes written once a second cost the download nothing, and a process
// killed mid-download loses no more than that of what had arrived.
constexpr uint32_t kFlushIntervalMs = 1000;
// With full chunks of 16384 bytes this is 32 MiB of data.
constexpr int64_t kFlushChunks = 2048;
constexpr uint32_t kDataOpenFlags =
    File::OPEN_READ | File::OPEN_WRITE | File::OPEN_PREALLOCATE_FAST | File::OPEN_PREALLOCATE_SLOW;

uint64_t NowMs() { return RunControl::NowNs() / 1000000u; }

// The sign of a version does not count when versions are compared: -7 and 7 are the same. Widening
// to 64 bits before taking the absolute value keeps the lowest 32-bit value from overflowing.
int64_t AbsoluteVersion(uint32_t version) { return std::abs(static_cast<int64_t>(static_cast<int32_t>(version))); }

// The bytes a stored bitfield says are present in a file of `size` bytes.
uint64_t PresentBytesOf(const ChunkBitfield& bits, uint64_t size, int32_t chunkSize) {
    uint64_t present = 0;
    for (int32_t i = 0; i < bits.byteCount; ++i) present += static_cast<uint64_t>(__builtin_popcount(bits.LoadByte(i)));
    // Every set bit counts as a full chunk, including the short last one and any spare bits of the
    // last byte, so the sum is capped. For 40000 bytes in 3 chunks of 16384 the product is 49152
    // and the result 40000.
    return std::min<uint64_t>(present * static_cast<uint64_t>(chunkSize), size);
}

bool SetSparseOn(File::Layer** stack, File::FileHandle* handle) {
    File::OperationBlock b;
    b.op = File::FILEOP_SET_SPARSE;
    b.handle = handle;
    b.sparseOn = 1;
    return File::Dispatch(stack, &b);
}

}  // namespace

bool EnsureParentDirectory(File::Layer** stack, const char* path) {
    if (!path) return false;
    const std::string directory = Platform::ParentFolder(path, "/\\");
    if (directory.find_first_not_of("/\\") == std::string::npos) return true;  // none, or the root
    if (StackPathType(stack, directory.c_str()) == File::PATH_DIRECTORY) return true;
    File::OperationBlock b;
    b.op = File::FILEOP_CREATE_DIRECTORY;
    b.path = directory.c_str();
    b.recursive = 1;
    File::Dispatch(stack, &b);
    // The answer comes from looking again, not from the create call, so a directory that another
    // process made in the meantime counts as success.
    return StackPathType(stack, directory.c_str()) == File::PATH_DIRECTORY;
}

PartialFile::PartialFile(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion)
    : PartialFileBase(stack, path, size, fileVersion), lastFlush(NowMs()) {
    File::InitPreallocateRequest(&preallocation);
    // No source has been set yet at this point, so this length leaves out the source record;
    // LoadOrInitBitfield works it out again before it reserves space.
    preallocation.size = static_cast<int64_t>(StoredLength());
    preallocation.blockSize = 1000000;
}

uint64_t PartialFile::RecordOffset() const { return m_size + BitfieldBytesOf(m_size, m_chunkSize); }

uint64_t PartialFile::StoredLength() const {
    // The trailer comes last and its place depends on whether a source is known, so m_source must
    // agree with the file on disk before anything is written behind the data.
    return RecordOffset() + (m_source.known ? PartialFileTrailer::kSourceBytes : 0) + PartialFileTrailer::kBytes;
}

PartialFile::~PartialFile() {
    if (opened) Close();
    partialChunks.reset();
}

// Makes up to 11 attempts under a lock requested once before the first. Each attempt moves the
// lock into a new PartialFile and takes it back on failure. Without the lock only a file that can
// be resumed as it stands will open, because a new bitfield or header needs the holder. Returns
// null when the parent directory, the data file or its bitfield cannot be had.
PartialFile* PartialFile::Open(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                               OpenOptions* options) {
    if (!path || !EnsureParentDirectory(stack, path)) return nullptr;
    LockFile lock(stack, std::string(path) + ".lock");
    PartialFile* file = nullptr;
    // A data file that this open makes and cannot finish is not left behind.
    bool made = false;
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) RunControl::SleepMs(RunControl::ScaleMs(kOpenRetryWaitsMs[attempt - 1]));
        // The status may come from the previous attempt's reservation, copied below, and is looked
        // at before the file is opened again.
        if (options && options->status == 5) break;
        // Asked before the open, which may create the file, and remembered over later attempts,
        // which would find it there. Without the lock the file could be another process's, so it
        // is not claimed.
        if (!made) made = !lock.LacksLock() && StackPathType(stack, path) == File::PATH_NONE;
        File::FileHandle* data = StackOpen(stack, path, kDataOpenFlags, kDataFileMode);
        if (!data) continue;
        file = new PartialFile(stack, path, size, fileVersion);
        file->m_dataFile = data;
        file->m_lock = std::move(lock);
        file->opened = true;
        if (options) {
            file->sparse = options->sparse;
            file->preallocation.progress = options->progress;
            file->preallocation.userData = options->userData;
            if (options->source) file->m_source = *options->source;
        }
        // Done while the file is still empty, before RebuildHeader gives it its length.
        if (file->sparse && !file->m_lock.LacksLock() && StackLength(stack, data) == 0) SetSparseOn(stack, data);
        if (file->LoadOrInitBitfield()) {
            file->loaded = true;
            break;
        }
        if (options) options->status = file->preallocation.status;
        const bool diskFailure = file->diskFailure;
        // The lock must leave the object before the delete, or the destructor would release it and
        // the next attempt would run without it. Clearing opened and m_dataFile likewise keeps the
        // destructor from closing the data file a second time.
        lock = std::move(file->m_lock);
        file->opened = false;
        StackClose(stack, data);
        file->m_dataFile = nullptr;
        delete file;
        file = nullptr;
        if (diskFailure) break;
    }
    if (file) file->ReclaimAbsentRanges();
    if (!file && made) StackDelete(stack, path);
    // On failure the lock (still ours here) is released and its file deleted.
    return file;
}

PartialFile* OpenPartialFile(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                             OpenOptions* options) {
    return PartialFile::Open(stack, path, size, fileVersion, options);
}

// Wraps a handle that the caller has already opened. On success the returned file owns the handle
// and closes it; on failure the handle stays the caller's. With `initialise` the current length is
// taken as the data size, no chunk is marked present and a header is appended, which needs
// `withLock` because RebuildHeader refuses to work without the lock. Otherwise the stored trailer
// supplies size, version, source and bits.
PartialFile* OpenPartialFileOnHandle(File::FileHandle* handle, bool initialise, bool withLock) {
    if (!handle || !handle->path) return nullptr;
    LowerStack lower;
    File::Layer** stack = lower.get();
    const std::string path(handle->path);
    LockFile lock;
    if (withLock) lock = LockFile(stack, path + ".lock");
    PartialFile* file = nullptr;
    bool ok = false;
    if (initialise) {
        const int64_t length = StackLength(stack, handle);
        if (length >= 0) {
            file = new PartialFile(stack, path, static_cast<uint64_t>(length), 0);
            file->m_dataFile = handle;
            file->m_lock = std::move(lock);
            ok = file->InitBitfield(false) && file->RebuildHeader();
        }
    } else {
        ChunkBitfield* stored = nullptr;
        int32_t storedChunkSize = 0;
        uint64_t storedSize = 0;
        uint32_t storedVersion = 0;
        PartialSource storedSource;
        // A file of another chunk size is refused as the opens refuse it.
        if (ReadPartialFileTrailer(stack, handle, &stored, &storedChunkSize, &storedSize, &storedVersion,
                                   &storedSource)) {
            file = new PartialFile(stack, path, storedSize, storedVersion);
            file->m_source = storedSource;
            file->m_dataFile = handle;
            file->m_lock = std::move(lock);
            file->m_bitfield = stored;
            ok = storedChunkSize == file->m_chunkSize;
            if (ok) {
                file->loadedDigest = file->BitfieldDigest();
                file->UpdateComplete();
            }
        }
    }
    if (!ok) {
        if (file) {
            file->m_dataFile = nullptr;  // still the caller's
            delete file;                 // releases the lock and its file
        }
        return nullptr;
    }
    // Loaded, so that the bits written from here on reach the file at close.
    file->loaded = true;
    file->opened = true;
    return file;
}

PartialFile* OpenPartialFileBelowStreaming(const char* path, uint64_t size, uint32_t fileVersion,
                                           OpenOptions* options) {
    LowerStack lower;
    return PartialFile::Open(lower.get(), path, size, fileVersion, options);
}

bool PartialFile::InitBitfield(bool allPresent) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    factory->Free(m_bitfield);
    m_bitfield = nullptr;
    ChunkBitfield* made = factory->Create(ChunkCount());
    if (!made) return false;
    if (allPresent) {
        // Whole bytes are filled, so spare bits after the last chunk are set as well: 3 chunks
        // give 0xFF with 8 bits set. Code that counts bits has to allow for that.
        for (int32_t i = 0; i < made->byteCount; ++i) made->StoreByte(i, 0xFF);
        m_complete.store(true, std::memory_order_release);
    }
    // The bits are filled in before this call because the factory may free `made` and hand back a
    // bitfield shared with other processes; `made` must not be used afterwards.
    m_bitfield = factory->OpenShared(m_path.c_str(), made->bitCount, made);
    return m_bitfield != nullptr;
}

// Chooses between three cases. A file of exactly m_size bytes is a finished one and only gets its
// header. A file whose trailer agrees in size, chunk size, version and source is resumed with its
// stored bits. Anything else is started afresh with empty bits, and the reason is reported if
// there was something on disk. False makes Open try again, unless diskFailure is set.
bool PartialFile::LoadOrInitBitfield() {
    // Bits already in use must not be replaced.
    if (loaded) return false;
    const int64_t length = StackLength(&m_stack, m_dataFile);
    if (length < 0) return false;
    if (static_cast<uint64_t>(length) == m_size) {
        // A finished file without bitfield and trailer.
        if (!InitBitfield(true)) return false;
        return RebuildHeader();
    }
    FreshStart fresh;
    fresh.path = m_path;
    ChunkBitfield* stored = nullptr;
    int32_t storedChunkSize = 0;
    uint64_t storedSize = 0;
    uint32_t storedVersion = 0;
    PartialSource storedSource;
    if (ReadPartialFileTrailer(&m_stack, m_dataFile, &stored, &storedChunkSize, &storedSize, &storedVersion,
                               &storedSource)) {
        // A file of another chunk size would be read with the wrong bits per
        // byte and overrun the pool's buffers: it is started afresh instead.
        if (storedSize != m_size) {
            fresh.reason = "it holds a file of " + std::to_string(storedSize) + " bytes, not " + std::to_string(m_size);
        } else if (storedChunkSize != m_chunkSize) {
            fresh.reason = "it was written in chunks of " + std::to_string(storedChunkSize) + " bytes, not " +
                           std::to_string(m_chunkSize);
        } else if (AbsoluteVersion(storedVersion) != AbsoluteVersion(m_fileVersion)) {
            fresh.reason = "it holds file version " + std::to_string(static_cast<int32_t>(storedVersion)) + ", not " +
                           std::to_string(static_cast<int32_t>(m_fileVersion));
        }
        if (!fresh.reason.empty()) {
            fresh.presentBytes = PresentBytesOf(*stored, storedSize, storedChunkSize);
            GetBitfieldFactory()->Free(stored);
        } else {
            // The bits describe this file's chunks.
            GetBitfieldFactory()->Free(m_bitfield);
            m_bitfield = stored;
            // IsComplete below relies on this having been brought up to date from the loaded bits.
            UpdateComplete();
            // Chunks of two sources would make a file that is neither: a
            // file begun from another source than the one named now, or one
            // that cannot say where its chunks came from, is resumed only
            // when nothing of it is missing (whether a whole file is the one
            // wanted is its reader's check, and a whole file is what a delta
            // base is).
            const PartialSource expected = m_source;
            if (expected.known && !IsComplete() && storedSource != expected) {
                fresh.reason = storedSource.known ? "it was begun from another source than the manifest names now"
                                                  : "it records no source, so its chunks may be another file's";
                // Taken now, since InitBitfield below drops the loaded bits.
                fresh.presentBytes = GetLocalSize();
            } else {
                // A complete file without a source record is accepted even when a source was
                // named. Taking over its own source, known or not, keeps later trailer writes at
                // the place where this file has its trailer.
                m_source = storedSource;  // what the file on disk records
                loadedDigest = BitfieldDigest();
                return true;
            }
        }
    } else if (length > 0) {
        fresh.reason = "it is no partial file";
    }
    if (!InitBitfield(false)) return false;
    // From here on the file on disk would be changed, which only the lock holder may do.
    if (m_lock.LacksLock()) return false;
    preallocation.size = static_cast<int64_t>(StoredLength());
    if (!sparse && !PreallocateDataFile()) {
        // A full volume stays full for the next attempts: end them.
        if (GetLastError() == 11) {
            RecordError(11, "Failed to create data archive - Insufficient disk space", ERROR_SOURCE_PARTIAL_FILE);
            diskFailure = true;
        }
        return false;
    }
    if (!RebuildHeader()) return false;
    // Told only after the new header is on disk, so attempts that fail and are repeated do not
    // report the same fresh start again.
    if (!fresh.reason.empty()) ReportFreshStart(fresh);
    return true;
}

bool PartialFile::PreallocateDataFile() {
    // Never more than the volume's free space, and never a zero fill after
    // a failed reservation (core/file/posix_layer.h).
    return File::PreallocateHandle(m_dataFile, &preallocation);
}

// Writes everything behind the data anew: length, bitfield, trailer, then a flush. On success
// nothing is dirty and the digest matches the disk. A failed write or flush sets diskFailure,
// which ends the attempts in Open; a missing lock returns false without it, so Open goes on
// trying.
bool PartialFile::RebuildHeader() {
    if (m_lock.LacksLock()) return false;
    const uint64_t target = StoredLength();
    bool ok = true;
    // Lengthens a finished file that has only its data, and cuts or extends a stale one. The
    // trailer has to end at the file's last byte.
    if (StackLength(&m_stack, m_dataFile) != static_cast<int64_t>(target))
        ok = SetDataFileLength(m_dataFile, target);
    const int64_t chunks = ChunkCount();
    if (ok && chunks > 0) ok = WriteBitfieldRange(0, static_cast<int32_t>(chunks - 1));
    if (ok) ok = WritePartialFileTrailer(false);
    const bool flushed = StackFlush(&m_stack, m_dataFile);
    if (ok && flushed) {
        dirtyFirst = dirtyLast = -1;
        loadedDigest = BitfieldDigest();
        return true;
    }
    if (GetLastError() == 11)
        RecordError(11, "Failed to create data archive - Insufficient disk space", ERROR_SOURCE_PARTIAL_FILE);
    RecordError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", ERROR_SOURCE_PARTIAL_FILE);
    diskFailure = true;
    return false;
}

bool PartialFile::WritePartialFileTrailer(bool flush) {
    PartialFileTrailer t;
    t.magic = PartialFileTrailer::kMagic;
    t.version = m_source.known ? PartialFileTrailer::kVersionWithSource : PartialFileTrailer::kVersion;
    t.fileVersion = m_fileVersion;
    t.size = m_size;
    t.chunkSize = m_chunkSize;
    // The source record, when there is one, and the trailer in one write.
    uint8_t bytes[PartialFileTrailer::kSourceBytes + PartialFileTrailer::kBytes];
    const size_t record = static_cast<size_t>(t.RecordBytes());
    std::copy(m_source.digest.begin(), m_source.digest.begin() + static_cast<std::ptrdiff_t>(record), bytes);
    // Without a source the record is 0 bytes long and the trailer starts at the front of the
    // buffer.
    t.Encode(bytes + record);
    if (!StackWrite(&m_stack, m_dataFile, bytes, RecordOffset(), record + PartialFileTrailer::kBytes)) return false;
    return !flush || StackFlush(&m_stack, m_dataFile);
}

// Writes the bytes that hold the bits of chunks `first` to `last`, both included. Chunks 5 to 17
// lie in bytes 0 to 2, so 3 bytes go to m_size + 0. Neighbouring bits in the outer bytes are
// written too, with their current values from memory.
bool PartialFile::WriteBitfieldRange(int32_t first, int32_t last) {
    if (!m_bitfield || first > last) return true;
    // Only the lock holder writes; for anyone else the write counts as done.
    if (!m_lock.EnsureLock()) return true;
    const int32_t from = first / 8;
    const int32_t to = std::min(last / 8, m_bitfield->byteCount - 1);
    if (to < from) return true;
    std::vector<uint8_t> bytes(static_cast<size_t>(to - from + 1));
    for (int32_t i = from; i <= to; ++i) bytes[static_cast<size_t>(i - from)] = m_bitfield->LoadByte(i);
    if (!StackWrite(&m_stack, m_dataFile, bytes.data(), m_size + static_cast<uint64_t>(from), bytes.size()))
        return false;
    m_lock.RefreshLock();
    return true;
}

// Keeps one range that covers all changes, gaps included: 3 to 4 and then 90 to 91 become 3 to 91.
// A first chunk of -1 means that nothing is dirty.
void PartialFile::MarkBitfieldDirty(int32_t first, int32_t last) {
    if (dirtyFirst < 0 || first < dirtyFirst) dirtyFirst = first;
    if (last > dirtyLast) dirtyLast = last;
}

bool PartialFile::WriteChunks(const void* buffer, uint64_t offset, int32_t length) {
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    // The length is compared with the room left instead of adding it to the offset, so a huge
    // offset cannot wrap around.
    if (length <= 0 || offset % cs != 0 || offset > m_size || static_cast<uint64_t>(length) > m_size - offset)
        return false;
    const uint64_t end = offset + static_cast<uint64_t>(length);
    // Only the end of the file may cut a chunk short. In a file of 40000 bytes with chunks of
    // 16384, 7232 bytes at offset 32768 are accepted and 7000 bytes there are refused.
    if (static_cast<uint64_t>(length) % cs != 0 && end != m_size) return false;
    if (!StackWrite(&m_stack, m_dataFile, buffer, offset, static_cast<uint64_t>(length))) return false;
    // Set only after the data was written, so a failed write leaves the chunks absent and they can
    // be fetched again.
    SetChunks(static_cast<int64_t>(offset / cs), static_cast<int64_t>((end - 1) / cs));
    dirtyChunks += static_cast<int64_t>((end - 1) / cs - offset / cs + 1);
    const uint64_t now = NowMs();
    if (now - lastFlush >= RunControl::ScaleMs(kFlushIntervalMs) + offset % 4096 || dirtyChunks >= kFlushChunks)
        FlushBitfield();
    return true;
}

bool PartialFile::FlushBitfield() {
    if (dirtyFirst < 0) return true;
    // On failure the range and the time of the last flush stay as they are, so no change is
    // forgotten.
    if (!WriteBitfieldRange(dirtyFirst, dirtyLast)) return false;
    dirtyFirst = dirtyLast = -1;
    dirtyChunks = 0;
    lastFlush = NowMs();
    return true;
}

// Returns the milliseconds until the next call is worthwhile, or kNoFlushDue when nothing is
// dirty. With an interval of 1000 and 400 passed since the last flush, it returns 600.
uint32_t PartialFile::FlushBitfieldWhenDue() {
    if (dirtyFirst < 0) return kNoFlushDue;
    const uint64_t interval = RunControl::ScaleMs(kFlushIntervalMs);
    const uint64_t waited = NowMs() - lastFlush;
    if (waited < interval) return static_cast<uint32_t>(interval - waited);
    if (FlushBitfield()) return kNoFlushDue;
    // The bits stay dirty for the next flush, an interval from now.
    lastFlush = NowMs();
    return static_cast<uint32_t>(interval);
}

bool PartialFile::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    if (offset > m_size || length > m_size - offset) return false;
    if (length > 0 && !StackWrite(&m_stack, m_dataFile, buffer, offset, length)) return false;
    // Unlike WriteChunks, this accepts ranges that begin or end inside a chunk, and leaves it to
    // SetRangeLocal to work out what the range means for the bits.
    SetRangeLocal(offset, length);
    return true;
}

void PartialFile::MarkComplete() {
    if (!m_bitfield) {
        InitBitfield(true);
    } else {
        for (int32_t i = 0; i < m_bitfield->byteCount; ++i) m_bitfield->StoreByte(i, 0xFF);
        m_complete.store(true, std::memory_order_release);
    }
    const int64_t chunks = ChunkCount();
    // The bits have changed in memory only; this range makes the next flush write all of them.
    if (chunks > 0) MarkBitfieldDirty(0, static_cast<int32_t>(chunks - 1));
}

// Gives the disk space of missing chunks back to the volume. It needs a sparse file, the lock and
// a volume that supports it, and otherwise does nothing. Each missing run is split around chunks
// that have a byte count.
void PartialFile::ReclaimAbsentRanges() {
    if (!sparse || !m_dataFile || m_lock.LacksLock()) return;
    // The volume that matters is the one holding the data file.
    File::OperationBlock volume;
    volume.op = File::FILEOP_VOLUME_SUPPORTS_SPARSE;
    volume.path = m_path.c_str();
    if (!File::Dispatch(&m_stack, &volume) || !volume.sparseAnswer) return;
    if (!SetSparseOn(&m_stack, m_dataFile)) return;
    // A chunk written in part holds bytes that its bit does not show yet:
    // its space stays.
    const PartialChunkTracker& counted = ChunkTracker();
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    auto giveBack = [&](uint64_t from, uint64_t to) {
        // Two counted chunks in a row leave nothing between them.
        if (to <= from) return;
        File::OperationBlock b;
        b.op = File::FILEOP_DEALLOCATE_RANGE;
        b.handle = m_dataFile;
        b.value = static_cast<int64_t>(from);
        b.length = static_cast<int64_t>(to - from);
        File::Dispatch(&m_stack, &b);
    };
    uint64_t offset = 0;
    while (offset < m_size) {
        ChunkRange run;
        FindMissingRange(offset, m_size - offset, &run);
        if (run.count == 0 || run.length == 0) break;
        const uint64_t end = run.offset + run.length;
        uint64_t from = run.offset;
        for (uint64_t at = run.offset; at < end; at += cs) {
            if (!counted.HasCount(static_cast<int64_t>(at / cs))) continue;
            // In a run from 0 to 65536 with chunks of 16384 where chunk 2 has a count, this gives
            // back 0 to 32768. The rest, 49152 to 65536, follows after the loop.
            giveBack(from, at);
            from = std::min(at + cs, end);
        }
        giveBack(from, end);
        offset = end;
    }
}

// Serves to notice changes of the bits between load and close; without a bitfield it is the
// default value.
Hash::MD5Value PartialFile::BitfieldDigest() const {
    if (!m_bitfield) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(m_bitfield->byteCount));
    for (int32_t i = 0; i < m_bitfield->byteCount; ++i) bytes[static_cast<size_t>(i)] = m_bitfield->LoadByte(i);
    return Hash::MD5Digest(bytes.data(), bytes.size());
}

void PartialFile::Close() {
    if (loaded) {
        // Catches bits that changed without being marked dirty, for instance through a bitfield
        // shared with another process. Where they changed is unknown, so the whole bitfield is
        // written.
        if (BitfieldDigest() != loadedDigest) {
            const int64_t chunks = ChunkCount();
            if (chunks > 0) MarkBitfieldDirty(0, static_cast<int32_t>(chunks - 1));
        }
        // Has to come before the data file is closed, since the bits are written through the same
        // handle. The lock is not given up here, so it still covers this write.
        FlushBitfield();
        loaded = false;
    }
    if (m_dataFile) {
        StackClose(&m_stack, m_dataFile);
        m_dataFile = nullptr;
    }
    opened = false;
}

}  // namespace Storage
}  // namespace Valdrex
