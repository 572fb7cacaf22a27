/*
 * Keeps a partly fetched file as a data file of full length plus a meta file that holds its
 * identity and presence bits. Open retries until both files are open and the data file has its
 * length, then attaches a bitfield and writes or reads the meta file, whose header decides whether
 * the stored bits are taken. Chunk writes go in a fixed order: data, bits, flush, meta file. The
 * lock, handed from Open to the object, decides who may shape the data file and write the meta
 * file.
 */
#include "streaming/partial/split_partial_file.h"

#include "core/file/posix_layer.h"
#include "core/util/run_control.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"

#include <cstring>
#include <vector>

namespace Valdrex {
namespace Storage {

namespace {

constexpr char kMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
// 8 bytes of magic, 8 of size, 4 of file version and 4 of chunk size; the bitfield starts right
// after.
constexpr uint64_t kHeaderBytes = 24;

// Lowest byte first whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01 00 00. Get
// reverses this by starting at the highest byte.
void Put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

SplitPartialFile::SplitPartialFile(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion)
    : PartialFileBase(stack, path, size, fileVersion), m_metaPath(path + ".meta") {}

// Closes here because, once this destructor has ended, a virtual call from the base no longer
// reaches this class's Close.
SplitPartialFile::~SplitPartialFile() { Close(); }

SplitPartialFile* SplitPartialFile::Open(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                                         OpenOptions* options) {
    if (!path) return nullptr;
    LockFile lock(stack, std::string(path) + ".lock");
    const std::string metaPath = std::string(path) + ".meta";
    const uint32_t rw = File::OPEN_READ | File::OPEN_WRITE;
    // The first try runs at once and each later one waits first, so 11 tries use the wait entries
    // 0 to 9. Every `continue` below must close what its try opened.
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) RunControl::SleepMs(RunControl::ScaleMs(kOpenRetryWaitsMs[attempt - 1]));
        if (options && options->status == 5) break;
        File::FileHandle* data = StackOpen(stack, path, rw, kDataFileMode);
        if (!data) continue;
        // Asked before the meta file is opened below, while a missing file can still be told from
        // one made by that open.
        bool metaMissing = StackPathType(stack, metaPath.c_str()) == File::PATH_NONE;
        if (StackLength(stack, data) != static_cast<int64_t>(size)) {
            // Only the writer shapes the data file; anyone else waits for it.
            bool shaped = !lock.LacksLock();
            if (shaped) {
                File::PreallocateRequest request;
                File::InitPreallocateRequest(&request);
                request.size = static_cast<int64_t>(size);
                File::PreallocateHandle(data, &request);  // else it is shaped sparse below
                shaped = StackSetLength(stack, data, size);
            }
            if (!shaped) {
                StackClose(stack, data);
                continue;
            }
            // Bits stored for the data file's former length must not be read back, so the meta
            // file is written anew first.
            metaMissing = true;
        }
        File::FileHandle* meta = StackOpen(stack, metaPath.c_str(), rw, kDataFileMode);
        if (!meta) {
            StackClose(stack, data);
            continue;
        }
        // From here the object owns both handles and the lock, and deleting it closes the files.
        auto* file = new SplitPartialFile(stack, path, size, fileVersion);
        file->m_dataFile = data;
        file->metaFile = meta;
        file->m_lock = std::move(lock);
        // The exact length: 20 chunks need 3 bitfield bytes, so 27 in all.
        const uint64_t expected = kHeaderBytes + BitfieldBytesOf(size, file->m_chunkSize);
        IBitfieldFactory* factory = GetBitfieldFactory();
        ChunkBitfield* empty = factory->Create(file->ChunkCount());
        // OpenShared takes over `empty`, which must not be used afterwards; if it returns null, a
        // newly created bitfield stands in.
        if (empty) file->m_bitfield = factory->OpenShared(metaPath.c_str(), empty->bitCount, empty);
        if (!file->m_bitfield) file->m_bitfield = factory->Create(file->ChunkCount());
        bool ok = file->m_bitfield != nullptr;
        if (ok && (metaMissing || StackLength(stack, meta) != static_cast<int64_t>(expected)))
            ok = file->WriteSplitMeta();
        if (ok) ok = file->ReadSplitMeta();
        if (ok) {
            file->UpdateComplete();
            return file;
        }
        // Moved back before the delete, so that the lock outlives the failed object and serves the
        // next try.
        lock = std::move(file->m_lock);
        delete file;
    }
    return nullptr;
}

SplitPartialFile* OpenSplitPartialFile(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                                       OpenOptions* options) {
    return SplitPartialFile::Open(stack, path, size, fileVersion, options);
}

// Without the lock this writes nothing and still returns true, because the meta file is then the
// lock holder's to write. A null bitfield leaves the bits zero.
bool SplitPartialFile::WriteSplitMeta() {
    if (!m_lock.EnsureLock()) return true;
    const uint64_t bytes = BitfieldBytesOf(m_size, m_chunkSize);
    std::vector<uint8_t> meta(static_cast<size_t>(kHeaderBytes + bytes));
    std::memcpy(meta.data(), kMagic, sizeof kMagic);
    Put(&meta[8], m_size, 8);
    Put(&meta[16], m_fileVersion, 4);
    Put(&meta[20], static_cast<uint32_t>(m_chunkSize), 4);
    for (uint64_t i = 0; i < bytes && m_bitfield; ++i)
        meta[kHeaderBytes + i] = m_bitfield->LoadByte(static_cast<int32_t>(i));
    const bool written = StackWrite(&m_stack, metaFile, meta.data(), 0, meta.size());
    // Cut as well as written: leftover bytes of a longer meta file would fail the exact length
    // test in ReadSplitMeta.
    const bool cut = SetDataFileLength(metaFile, meta.size());
    m_lock.RefreshLock();
    return written && cut;
}

// Checks the length before reading, then the magic and the three fields. On a match the stored
// bytes replace what the bitfield held; otherwise the bits are cleared and the meta file
// rewritten. For a caller without the lock that rewrite is skipped but counts as success, so the
// file opens with no chunk present.
bool SplitPartialFile::ReadSplitMeta() {
    const uint64_t bytes = BitfieldBytesOf(m_size, m_chunkSize);
    std::vector<uint8_t> meta(static_cast<size_t>(kHeaderBytes + bytes));
    const bool read = StackLength(&m_stack, metaFile) == static_cast<int64_t>(meta.size()) &&
                      StackRead(&m_stack, metaFile, meta.data(), 0, meta.size());
    const bool matches = read && std::memcmp(meta.data(), kMagic, sizeof kMagic) == 0 && Get(&meta[8], 8) == m_size &&
                         Get(&meta[16], 4) == m_fileVersion &&
                         static_cast<int32_t>(Get(&meta[20], 4)) == m_chunkSize;
    if (matches) {
        for (uint64_t i = 0; i < bytes; ++i) m_bitfield->StoreByte(static_cast<int32_t>(i), meta[kHeaderBytes + i]);
        return true;
    }
    // Another file's bits: nothing of the data file counts as present.
    for (uint64_t i = 0; i < bytes; ++i) m_bitfield->StoreByte(static_cast<int32_t>(i), 0);
    return WriteSplitMeta();
}

// Takes whole chunks only, except that the last may be short if it ends the file. With chunks of
// 1000 and a size of 2500, offset 2000 with length 500 passes and marks chunk 2, while length 400
// is refused. Subtracting from `m_size` after `offset` is checked keeps the range test from
// overflowing.
bool SplitPartialFile::WriteChunks(const void* buffer, uint64_t offset, int32_t length) {
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    if (length <= 0 || offset % cs != 0 || offset > m_size || static_cast<uint64_t>(length) > m_size - offset)
        return false;
    const uint64_t end = offset + static_cast<uint64_t>(length);
    if (static_cast<uint64_t>(length) % cs != 0 && end != m_size) return false;
    if (!StackWrite(&m_stack, m_dataFile, buffer, offset, static_cast<uint64_t>(length))) return false;
    SetChunks(static_cast<int64_t>(offset / cs), static_cast<int64_t>((end - 1) / cs));
    FlushBitfield();
    return true;
}

// The data is flushed before the meta file is written; if the flush fails, the meta file keeps its
// earlier bits.
bool SplitPartialFile::FlushBitfield() {
    UpdateComplete();
    if (!StackFlush(&m_stack, m_dataFile)) return false;
    return WriteSplitMeta();
}

// Needs no chunk alignment and leaves the meta file alone; changed bits are stored by a later
// FlushBitfield or Close.
bool SplitPartialFile::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    if (offset > m_size || length > m_size - offset) return false;
    if (length > 0 && !StackWrite(&m_stack, m_dataFile, buffer, offset, length)) return false;
    SetRangeLocal(offset, length);
    return true;
}

// Flushes while both handles are still open. The null test makes a second call, such as the
// destructor's after an explicit Close, do nothing.
void SplitPartialFile::Close() {
    if (m_dataFile) {
        FlushBitfield();
        StackClose(&m_stack, metaFile);
        StackClose(&m_stack, m_dataFile);
        metaFile = m_dataFile = nullptr;
    }
}

}  // namespace Storage
}  // namespace Valdrex
