/*
 * Answers range questions from a bitfield with one bit per chunk, and changes those bits as data
 * arrives or is given up. Byte offsets are divided by m_chunkSize to find chunks, and a null
 * bitfield makes every chunk count as absent. m_complete is a shortcut over the bits:
 * UpdateComplete sets it once each bit is set, SetRangeRemote clears it, and most questions ask it
 * first. Changed bits go to MarkBitfieldDirty, through which a derived class learns what to write.
 * Bytes must be in the data file before SetRangeLocal or SetChunks is called, since Read trusts
 * the bits alone.
 */
#include "streaming/partial/partial_file_base.h"

#include "streaming/partial/chunk_size.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"

#include <strings.h>

#include <algorithm>

namespace Valdrex {
namespace Storage {

// The chunk size is taken from the process once, here, so all later chunk arithmetic of this
// object uses one value. AssignLayer takes the counted reference that the destructor gives back.
PartialFileBase::PartialFileBase(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion)
    : BackingStore(SOURCE_PARTIAL_FILE),
      m_path(path),
      m_size(size),
      m_chunkSize(GetStreamingChunkSize()),
      m_fileVersion(fileVersion) {
    File::AssignLayer(&m_stack, stack ? *stack : nullptr);
}

// Frees the bitfield while the lock is still held, since the lock is what makes this process its
// writer. m_dataFile is not closed here; that is left to the derived class.
PartialFileBase::~PartialFileBase() {
    GetBitfieldFactory()->Free(m_bitfield);
    m_lock.ReleaseLock();
    File::ReleaseLayer(m_stack);
}

// ChunkCountOf answers -1 for a chunk size that is not positive; the max turns that into 0, so
// loops over the chunks simply do not run.
int64_t PartialFileBase::ChunkCount() const { return std::max<int64_t>(ChunkCountOf(m_size, m_chunkSize), 0); }

bool PartialFileBase::IsChunkPresent(int64_t chunk) const {
    return m_bitfield && chunk >= 0 && chunk < m_bitfield->bitCount && m_bitfield->Test(chunk);
}

uint64_t PartialFileBase::GetLocalSize() const {
    if (IsComplete()) return m_size;
    if (!m_bitfield) return 0;
    uint64_t bits = 0;
    for (int32_t i = 0; i < m_bitfield->byteCount; ++i) bits += __builtin_popcount(m_bitfield->LoadByte(i));
    // A short last chunk is counted as a whole one, hence the cap: with 100-byte chunks and a size
    // of 250, three set bits give 300, cut to 250.
    return std::min<uint64_t>(bits * static_cast<uint64_t>(m_chunkSize), m_size);
}

bool PartialFileBase::IsRangeLocal(uint64_t offset, uint64_t length) const {
    if (IsComplete()) return true;
    if (!m_bitfield) return false;
    if (length == 0) return true;
    // Compares with m_size - offset rather than adding offset and length, which could wrap around
    // for a huge length.
    if (offset >= m_size || length > m_size - offset) return false;
    const int64_t first = static_cast<int64_t>(offset / m_chunkSize);
    const int64_t last = static_cast<int64_t>((offset + length - 1) / m_chunkSize);
    for (int64_t i = first; i <= last; ++i)
        if (!IsChunkPresent(i)) return false;
    return true;
}

uint64_t PartialFileBase::GetLocalAmount(uint64_t offset, uint64_t length) const {
    if (IsComplete()) return length;
    if (!m_bitfield || length == 0 || offset >= m_size) return 0;
    const uint64_t end = offset + std::min(length, m_size - offset);
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    uint64_t amount = 0;
    // Adds only the overlap of each present chunk with the range. With 100-byte chunks, asking for
    // 150 bytes from 50 with only chunk 1 present gives min(200, 200) - max(50, 100) = 100.
    for (uint64_t i = offset / cs; i * cs < end; ++i) {
        if (!IsChunkPresent(static_cast<int64_t>(i))) continue;
        amount += std::min(end, (i + 1) * cs) - std::max(offset, i * cs);
    }
    return amount;
}

// The run found is in whole chunks, so it may begin before `offset`. With 100-byte chunks, a size
// of 250 and only chunk 0 present, asking for 0 to 250 gives i = 1 and j = 3: offset 100, count 2,
// length 150 (cut at the file's end), and true, as the run reaches the last chunk asked for.
bool PartialFileBase::FindMissingRange(uint64_t offset, uint64_t length, ChunkRange* out) const {
    *out = ChunkRange{};
    if (IsComplete() || length == 0 || offset >= m_size) return true;
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    const int64_t first = static_cast<int64_t>(offset / cs);
    const int64_t last = static_cast<int64_t>((offset + std::min(length, m_size - offset) - 1) / cs);
    int64_t i = first;
    while (i <= last && IsChunkPresent(i)) ++i;
    if (i > last) return true;
    int64_t j = i;
    while (j <= last && !IsChunkPresent(j)) ++j;
    out->offset = static_cast<uint64_t>(i) * cs;
    out->count = static_cast<int32_t>(j - i);
    out->length = std::min(static_cast<uint64_t>(j - i) * cs, m_size - out->offset);
    return j > last;
}

// Moves the front of the range past present chunks. True means that the range now starts in an
// absent chunk; false means that all of it was local and its length is now 0. The first step may
// be shorter than a chunk, as the range need not start on a boundary.
bool PartialFileBase::SkipLocalChunks(ChunkRange* range) {
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    while (range->length > 0) {
        const uint64_t chunk = range->offset / cs;
        if (!IsComplete() && !IsChunkPresent(static_cast<int64_t>(chunk))) return true;
        const uint64_t step = (chunk + 1) * cs - range->offset;
        if (step >= range->length) {
            range->offset += range->length;
            range->length = 0;
        } else {
            range->offset += step;
            range->length -= step;
        }
    }
    return false;
}

// Cuts the range down to the absent chunks at its front, so a range starting in a present chunk
// ends up empty and gives false. With 100-byte chunks, 150 to 350 with chunk 3 present shrinks to
// 150 to 300.
bool PartialFileBase::MeasureMissingRun(ChunkRange* range) {
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    const uint64_t end = range->offset + range->length;
    uint64_t position = range->offset;
    while (position < end && !IsComplete()) {
        const uint64_t chunk = position / cs;
        if (IsChunkPresent(static_cast<int64_t>(chunk))) break;
        position = std::min((chunk + 1) * cs, end);
    }
    range->length = position - range->offset;
    return range->length != 0;
}

// Widens the range outwards to chunk boundaries, but not past the file's end. With 100-byte chunks
// and a size of 250, offset 120 and length 100 become offset 100, length 150 and count 2, the
// second chunk being the short one.
void PartialFileBase::AlignToChunks(ChunkRange* range) {
    if (range->length == 0) {
        range->count = 0;
        return;
    }
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    const uint64_t start = range->offset / cs * cs;
    const uint64_t end = std::min((range->offset + range->length + cs - 1) / cs * cs, m_size);
    range->offset = start;
    range->length = end > start ? end - start : 0;
    range->count = static_cast<int32_t>((range->length + cs - 1) / cs);
}

bool PartialFileBase::Read(void* buffer, uint64_t offset, uint64_t length) {
    // Must come first: IsRangeLocal answers true for any range once the file is complete, without
    // checking it against m_size.
    if (offset > m_size || length > m_size - offset) return false;
    if (!IsRangeLocal(offset, length)) return false;
    return length == 0 || StackRead(&m_stack, m_dataFile, buffer, offset, length);
}

// Leaves m_complete alone, so a caller that may have set the last absent bit has to call
// UpdateComplete afterwards.
void PartialFileBase::SetChunks(int64_t first, int64_t last) {
    if (!m_bitfield || first > last) return;
    for (int64_t i = first; i <= last; ++i) m_bitfield->Set(i);
    MarkBitfieldDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
}

void PartialFileBase::UpdateComplete() {
    if (!m_bitfield) return;
    const int64_t chunks = ChunkCount();
    for (int64_t i = 0; i < chunks; ++i)
        if (!m_bitfield->Test(i)) return;
    // The release store pairs with the acquire load in IsComplete: a thread that sees true also
    // sees the writes made before it. An empty file has no chunks to test and becomes complete at
    // once.
    m_complete.store(true, std::memory_order_release);
}

PartialChunkTracker& PartialFileBase::ChunkTracker() {
    if (!partialChunks) {
        // The key is built from the lock's path with one kind of slash, so both spellings of a
        // path lead to the same counts.
        std::string key = m_lock.Path();
        std::replace(key.begin(), key.end(), '\\', '/');
        partialChunks = std::make_unique<PartialChunkTracker>(key, m_size, m_chunkSize);
    }
    return *partialChunks;
}

// Sets the bits of chunks covered whole and hands the byte counts of partly covered ones to the
// tracker, whose answer says whether the chunk is now full. With 100-byte chunks in a large file,
// 150 to 370 adds 50 bytes to chunk 1, sets chunk 2 and adds 70 bytes to chunk 3.
void PartialFileBase::SetRangeLocal(uint64_t offset, uint32_t length) {
    if (length == 0 || !m_bitfield || offset >= m_size || length > m_size - offset) return;
    // Called for its effect: it creates partialChunks, which is used directly below.
    ChunkTracker();
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    const uint64_t end = offset + length;
    int64_t setFirst = -1, setLast = -1;
    auto complete = [&](uint64_t chunk) {
        const auto i = static_cast<int64_t>(chunk);
        if (IsChunkPresent(i)) return;
        m_bitfield->Set(i);
        if (setFirst < 0) setFirst = i;
        setLast = i;
    };
    uint64_t position = offset;
    if (offset / cs == (end - 1) / cs) {
        if (partialChunks->Add(static_cast<int64_t>(offset / cs), length)) complete(offset / cs);
        position = end;
    } else if (offset % cs != 0) {
        const uint64_t boundary = (offset / cs + 1) * cs;
        if (partialChunks->Add(static_cast<int64_t>(offset / cs), boundary - offset)) complete(offset / cs);
        position = boundary;
    }
    for (; position + cs <= end; position += cs) complete(position / cs);
    // A short last chunk of the file also ends up here, as it never fills a whole chunk size.
    if (position < end && partialChunks->Add(static_cast<int64_t>(position / cs), end - position))
        complete(position / cs);
    if (setFirst >= 0) {
        MarkBitfieldDirty(static_cast<int32_t>(setFirst), static_cast<int32_t>(setLast));
        UpdateComplete();
    }
}

// Rounds outwards, unlike SetRangeLocal: a chunk touched by even one byte of the range becomes
// absent as a whole.
bool PartialFileBase::SetRangeRemote(uint64_t offset, uint64_t length) {
    const int64_t chunks = ChunkCount();
    if (!m_bitfield || length == 0 || chunks == 0 || offset >= m_size) return true;
    const uint64_t cs = static_cast<uint64_t>(m_chunkSize);
    const int64_t first = static_cast<int64_t>(offset / cs);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>((offset + std::min(length, m_size - offset) - 1) / cs),
                                           chunks - 1);
    // Cleared before the bits, because readers on other threads ask m_complete first and would
    // otherwise still take the cleared chunks as present.
    m_complete.store(false, std::memory_order_release);
    for (int64_t i = first; i <= last; ++i) m_bitfield->Clear(i);
    MarkBitfieldDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
    return true;
}

bool PartialFileBase::SetDataFileLength(File::FileHandle* handle, uint64_t length) {
    return StackSetLength(&m_stack, handle, length);
}

bool PartialFileBase::Matches(const char* name, uint64_t size, uint32_t fileVersion) const {
    if (!name || size != m_size || fileVersion != m_fileVersion) return false;
    std::string a(name), b(m_path);
    // A path longer than 1024 bytes matches nothing.
    if (a.size() > 1024 || b.size() > 1024) return false;
    std::replace(a.begin(), a.end(), '\\', '/');
    std::replace(b.begin(), b.end(), '\\', '/');
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace Storage
}  // namespace Valdrex
