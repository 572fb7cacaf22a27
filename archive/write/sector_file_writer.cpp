#include "archive/write/sector_file_writer.h"

#include "archive/crypt/file_key.h"
#include "archive/crypt/table_cipher.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/special/listfile.h"
#include "archive/table/archive_tables.h"
#include "archive/verify/block_validation.h"
#include "archive/verify/md5_block_layer.h"
#include "archive/table/le_bytes.h"
#include "archive/write/space_allocator.h"
#include "archive/write/whole_file_writer.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <cstring>

namespace System_Vellio {

using namespace Valdrex::Vellio;

namespace {

// The stored form of a sector checksum (adler32 from 0; 0 kept as all ones).
uint32_t SectorChecksum(const uint8_t* bytes, uint32_t length) {
    const uint32_t sum = static_cast<uint32_t>(adler32(0, bytes, length));
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

std::vector<uint8_t> TableBytes(const std::vector<uint32_t>& table, uint32_t words) {
    std::vector<uint8_t> out(4ull * words);
    for (uint32_t i = 0; i < words; ++i) {
        Le::Put32(out.data() + 4 * i, table[i]);
    }
    return out;
}

}  // namespace

SectorReadWriteHandler::SectorReadWriteHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset,
                                               uint32_t sectorSize, const std::vector<uint16_t>& codecs)
    : SectorReadHandler(owner, source, baseOffset, sectorSize),
      m_S(sectorSize == 0 ? kDefaultSectorSize : sectorSize),
      m_reserved(owner->entry.fileSize),
      m_encrypt((owner->entry.flags & BLOCK_FLAG_ENCRYPTION_MASK) != 0),
      m_codecMasks(((owner->entry.flags & BLOCK_FLAG_COMPRESSION_MASK) >> 8) == 0x02) {
    for (uint16_t c : codecs) {
        m_codecs.push_back({static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
    }
    if (m_codecs.empty()) {
        m_codecs.push_back({System_VComp::CODEC_ZLIB, 0});
    }
    if (HasPlace()) {
        m_placeLimit = owner->entry.storedSize;
    }
}

SectorReadWriteHandler::~SectorReadWriteHandler() { CommitSpace(); }

void SectorReadWriteHandler::StoreEntry() {
    if (m_owner->archive != nullptr && m_owner->blockIndex != kNoBlockEntry) {
        std::lock_guard<Valdrex::Lock::RMutex> lock(m_owner->archive->entryMutex);
        SetBlockEntry(m_owner->archive, m_owner->blockIndex, m_owner->entry);
    }
}

bool SectorReadWriteHandler::HasPlace() const { return m_baseOffset != kNoPlace; }

void SectorReadWriteHandler::ComputeKey() {
    const BlockEntry& e = m_owner->entry;
    const uint64_t headerOffset = m_owner->archive != nullptr ? m_owner->archive->headerOffset : 0;
    m_key = FileKey(m_owner->name.c_str(), e.flags, e.position, headerOffset, e.fileSize);
    m_keyReady = true;
}

bool SectorReadWriteHandler::RekeyWrittenSectors() {
    if (!m_encrypt || !m_keyReady || (m_owner->entry.flags & BLOCK_FLAG_KEY_ADJUSTED) == 0) {
        return true;
    }
    const uint32_t old = m_key;
    ComputeKey();
    const uint32_t stored = m_nextSector;
    if (m_key == old || stored == 0 || m_singleUnitWrite) {
        return true;
    }
    // Sectors keep their lengths under another key: each run of them is
    // read, enciphered again and written back in place, a bounded run at a
    // time (at least one sector), however long the file. The bytes are
    // this writer's own, read back as stored: a block check below would
    // judge the last chunk, still being written, by its end.
    if (source() == nullptr) {
        return false;
    }
    std::vector<uint8_t> bytes;
    for (uint32_t first = 0; first < stored;) {
        uint32_t last = first + 1;
        while (last < stored && m_t[last + 1] - m_t[first] <= kRekeyRunBytes) {
            ++last;
        }
        const uint32_t start = m_t[first];
        bytes.resize(m_t[last] - start);
        if (!bytes.empty()) {
            IORequest read;
            read.code = IO_READ;
            read.buffer = bytes.data();
            read.offset = m_baseOffset + start;
            read.length = static_cast<uint32_t>(bytes.size());
            read.openFlags = 1;
            if (!InvokeIO(source(), &read) || read.length != bytes.size()) {
                return false;
            }
            for (uint32_t i = first; i < last; ++i) {
                uint8_t* sector = bytes.data() + (m_t[i] - start);
                DecipherBlock(sector, m_t[i + 1] - m_t[i], old + i);
                EncipherBlock(sector, m_t[i + 1] - m_t[i], m_key + i);
            }
            if (!WriteAt(bytes.data(), start, static_cast<uint32_t>(bytes.size()))) {
                return false;
            }
        }
        first = last;
    }
    return true;
}

bool SectorReadWriteHandler::PrepareTable() {
    BlockEntry& e = m_owner->entry;
    const uint64_t n = e.fileSize == 0 ? 1 : (e.fileSize - 1) / m_S + 1;
    if (e.fileSize > 0xFFFFFFFFull || n > 0x3FFFFFF0ull) {
        return false;
    }
    m_n = static_cast<uint32_t>(n);
    // A single unit asked for is kept one (the reader decodes it whole).
    if (m_n <= 1 || (e.flags & BLOCK_FLAG_SINGLE_UNIT)) {
        m_n = 1;
        m_singleUnitWrite = true;
        e.flags = (e.flags | BLOCK_FLAG_SINGLE_UNIT) & ~BLOCK_FLAG_SECTOR_CRC;
        m_t.assign(3, 0);
    } else {
        m_singleUnitWrite = false;
        m_t.assign(m_n + 2, 0);
        m_t[0] = 4 * (m_n + 2);
    }
    m_sums.clear();
    m_buffer.assign(m_singleUnitWrite ? static_cast<std::size_t>(e.fileSize) : m_S, 0);
    m_fill = 0;
    m_nextSector = 0;
    m_prepared = true;
    return true;
}

uint32_t SectorReadWriteHandler::WriterSectorBytes(uint32_t index) const {
    const uint64_t size = m_owner->entry.fileSize;
    if (m_singleUnitWrite) {
        return static_cast<uint32_t>(size);
    }
    const uint64_t rest = size - static_cast<uint64_t>(index) * m_S;
    return static_cast<uint32_t>(std::min<uint64_t>(rest, m_S));
}

uint64_t SectorReadWriteHandler::MostStoredBytes() const {
    const uint64_t size = m_owner->entry.fileSize;
    if (m_singleUnitWrite) {
        return size;
    }
    // Sectors are stored at most as long as their bytes; the offset table
    // has N + 2 words and the checksum table at most N.
    return size + 4ull * (m_n + 2) + 4ull * m_n;
}

void SectorReadWriteHandler::EnsurePlace() {
    if (HasPlace() || m_owner->archive == nullptr) {
        return;
    }
    // The file takes room for the most it can store and holds no lock
    // after this: other files written meanwhile go elsewhere, the rest of
    // the same gap included. A gap a closed session freed will do; the
    // special files written at the close stay at the end, where the next
    // session's backup covers them.
    VellioArchive* archive = m_owner->archive;
    m_room = MostStoredBytes();
    const bool special = m_owner->name == kListfileName || m_owner->name == kAttributesName;
    const uint64_t position = TakeRoom(archive, m_room, &m_gap, !special);
    {
        std::lock_guard<Valdrex::Lock::RMutex> lock(archive->spaceMutex);
        archive->reservedBytes -= static_cast<int64_t>(PhysicalSize(archive, m_reserved));
    }
    m_spaceHeld = true;
    m_placeLimit = m_room;
    m_baseOffset = static_cast<int64_t>(position);
    m_owner->entry.position = position;
    SetBlockValidationOffset(BlockValidationOf(m_owner), m_baseOffset);
    StoreEntry();
}

bool SectorReadWriteHandler::WriteAt(const void* buffer, int64_t offset, uint32_t length) {
    EnsurePlace();
    if (!HasPlace() || offset < 0 || static_cast<uint64_t>(offset) + length > m_placeLimit) {
        return false;
    }
    return IOHandler::WriteData(buffer, offset, length);
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* bytes, uint32_t first, uint32_t count) {
    if (count == 0) {
        return true;
    }
    if (m_encrypt) {
        EnsurePlace();  // an adjusted key needs the position
        if (!m_keyReady) {
            ComputeKey();
        }
    }
    std::vector<uint8_t> scratch;
    uint64_t end = m_t[first];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = first + i;
        const uint32_t length = WriterSectorBytes(index);
        const std::size_t at = scratch.size();
        scratch.resize(at + length);
        uint32_t outLength = length;
        bool needsChecksum = true;  // as for any sector kept as it is
        if (!m_codecMasks) {
            std::memcpy(scratch.data() + at, bytes, length);
        } else if (!System_VComp::Compress(scratch.data() + at, &outLength, &needsChecksum, bytes, length,
                                           static_cast<uint32_t>(m_codecs.size()), m_codecs.data())) {
            m_failed = true;
            return false;
        }
        scratch.resize(at + outLength);
        if (needsChecksum && m_n > 1) {
            if (m_sums.empty()) {
                m_sums.assign(m_n, 0);
            }
            m_sums[index] = SectorChecksum(scratch.data() + at, outLength);
        }
        if (m_encrypt) {
            EncipherBlock(scratch.data() + at, outLength, m_key + index);
        }
        end += outLength;
        if (end > 0xFFFFFFFFull) {
            m_failed = true;
            return false;
        }
        m_t[index + 1] = static_cast<uint32_t>(end);
        bytes += length;
    }
    if (!WriteAt(scratch.data(), m_t[first], static_cast<uint32_t>(scratch.size()))) {
        m_failed = true;
        return false;
    }
    return true;
}

bool SectorReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t length) {
    BlockEntry& e = m_owner->entry;
    if (offset != static_cast<int64_t>(m_written) || static_cast<uint64_t>(offset) + length > e.fileSize ||
        static_cast<uint64_t>(offset) + length > 0xFFFFFFFFull) {
        return false;
    }
    if (!m_prepared && !PrepareTable()) {
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint32_t left = length;
    while (left > 0) {
        const uint32_t index = m_nextSector;
        if (index >= m_n) {
            return false;
        }
        const uint32_t sectorBytes = WriterSectorBytes(index);
        if (m_fill > 0 || left < sectorBytes) {
            const uint32_t take = std::min(sectorBytes - m_fill, left);
            std::memcpy(m_buffer.data() + m_fill, p, take);
            m_fill += take;
            p += take;
            left -= take;
            if (m_fill == sectorBytes) {
                m_fill = 0;
                ++m_nextSector;
                if (!WriteSectors(m_buffer.data(), index, 1)) {
                    return false;
                }
            }
            continue;
        }
        uint32_t count = 0;
        uint32_t consumed = 0;
        while (index + count < m_n && WriterSectorBytes(index + count) <= left - consumed) {
            consumed += WriterSectorBytes(index + count);
            ++count;
        }
        m_nextSector += count;
        if (!WriteSectors(p, index, count)) {
            return false;
        }
        p += consumed;
        left -= consumed;
    }
    m_written += length;
    if (m_written == e.fileSize) {
        return WriteSectorTable();
    }
    return true;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
    const uint32_t n = m_singleUnitWrite ? 1 : m_n;
    m_t[n + 1] = m_t[n];
    if (m_sums.empty() || n <= 1) {
        return true;
    }
    std::vector<uint8_t> words(4ull * n);
    for (uint32_t i = 0; i < n; ++i) {
        Le::Put32(words.data() + 4 * i, m_sums[i]);
    }
    uint32_t length = static_cast<uint32_t>(words.size());
    bool needsChecksum = false;
    const System_VComp::CodecChoice sparse{System_VComp::CODEC_SPARSE, 0};
    if (!System_VComp::Compress(words.data(), &length, &needsChecksum, words.data(),
                                static_cast<uint32_t>(words.size()), 1, &sparse)) {
        return false;
    }
    if (static_cast<uint64_t>(m_t[n]) + length > 0xFFFFFFFFull) {
        return false;
    }
    if (!WriteAt(words.data(), m_t[n], length)) {
        return false;
    }
    m_t[n + 1] = m_t[n] + length;
    return true;
}

bool SectorReadWriteHandler::WriteSectorTable() {
    bool ok = WriteChecksumTable();
    // Every file laid out in sectors gets its table, also one that a flush
    // cut to a single sector already written: its one-entry table keeps the
    // sector's true offset (readers take the sector count from the file
    // size and the sector's place from the table).
    if (!m_singleUnitWrite) {
        std::vector<uint8_t> table = TableBytes(m_t, m_n + 2);
        if (m_encrypt) {
            if (!m_keyReady) {
                EnsurePlace();
                ComputeKey();
            }
            EncipherBlock(table.data(), table.size(), m_key - 1);
        }
        ok = WriteAt(table.data(), 0, static_cast<uint32_t>(table.size())) && ok;
    }
    Finish(ok);
    return ok && !m_failed;
}

void SectorReadWriteHandler::Finish(bool ok) {
    BlockEntry& e = m_owner->entry;
    const uint32_t n = m_singleUnitWrite ? 1 : m_n;
    e.storedSize = m_t.size() > n + 1 ? m_t[n + 1] : 0;
    if (ok && !m_failed) {
        e.flags |= BLOCK_FLAG_EXISTS;
    } else {
        m_failed = true;
    }
    StoreEntry();
    CommitSpace();
}

void SectorReadWriteHandler::CommitSpace() {
    if (!m_spaceHeld) {
        return;
    }
    // The room the file did not use goes back: to its gap, or at the end
    // when nothing was placed behind it (otherwise it stays a gap there).
    const uint64_t used = (m_owner->entry.flags & BLOCK_FLAG_EXISTS) ? std::min(m_owner->entry.storedSize, m_room)
                                                                      : 0;
    ReturnRoom(m_owner->archive, static_cast<uint64_t>(m_baseOffset), used, m_gap);
    m_spaceHeld = false;
}

bool SectorReadWriteHandler::Flush() {
    BlockEntry& e = m_owner->entry;
    if (m_written == 0) {
        if (e.flags & BLOCK_FLAG_EXISTS) {
            return true;
        }
        // Nothing arrived: the file becomes an empty single unit.
        e.position = HasPlace() ? e.position : 0;
        e.fileSize = 0;
        if (!PrepareTable()) {
            return false;
        }
        return WriteSectorTable();
    }
    if ((m_targetSize == 0 && m_written == e.fileSize) ||
        (m_targetSize != 0 && static_cast<int64_t>(m_written) >= m_targetSize)) {
        return !m_failed;
    }
    e.fileSize = m_written;
    const uint32_t n = static_cast<uint32_t>((e.fileSize - 1) / m_S + 1);
    if (n == 1 && m_nextSector == 0 && !m_singleUnitWrite) {
        // Nothing is on disk yet: the one sector left becomes a single unit.
        std::vector<uint8_t> pending(m_buffer.begin(), m_buffer.begin() + m_fill);
        if (!PrepareTable()) {
            return false;
        }
        std::memcpy(m_buffer.data(), pending.data(), pending.size());
        m_fill = static_cast<uint32_t>(pending.size());
    } else if (!m_singleUnitWrite) {
        // Sectors already written keep their offsets behind the longer
        // table, even when only one of them is left.
        m_n = n;
        m_t.resize(m_n + 2);
        if (!m_sums.empty()) {
            m_sums.resize(m_n);
        }
    }
    bool ok = RekeyWrittenSectors();
    if (!ok) {
        m_failed = true;
    }
    if (ok && m_fill > 0) {
        const uint32_t index = m_nextSector;
        m_fill = 0;
        ++m_nextSector;
        ok = WriteSectors(m_buffer.data(), index, 1);
    }
    return WriteSectorTable() && ok;
}

bool SectorReadWriteHandler::PrepareSize() {
    if (m_written > 0) {
        return false;
    }
    m_prepared = false;
    return true;
}

bool SectorInPlaceReadWriteHandler::WriteAt(const void* buffer, int64_t offset, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    m_staged.emplace_back(offset, std::vector<uint8_t>(p, p + length));
    return true;
}

bool SectorInPlaceReadWriteHandler::WriteChecksumTable() {
    if (!SectorReadWriteHandler::WriteChecksumTable()) {
        return false;
    }
    const uint32_t n = m_singleUnitWrite ? 1 : m_n;
    return m_t[n + 1] == m_t[n] || m_t[n + 1] < m_oldStored;
}

bool SectorInPlaceReadWriteHandler::WriteSectorTable() {
    bool ok = WriteChecksumTable();
    if (ok && !m_singleUnitWrite && m_n >= 2) {
        std::vector<uint8_t> table = TableBytes(m_t, m_n + 2);
        if (m_encrypt) {
            EncipherBlock(table.data(), table.size(), m_key - 1);
        }
        ok = SectorInPlaceReadWriteHandler::WriteAt(table.data(), 0, static_cast<uint32_t>(table.size()));
    }
    return ok;
}

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t length) {
    BlockEntry& e = m_owner->entry;
    if (offset != 0 || m_written != 0 || length > e.fileSize || !HasPlace()) {
        return false;
    }
    m_oldStored = e.storedSize;
    const BlockEntry old = e;
    e.fileSize = length;
    if (!PrepareTable()) {
        e = old;
        return false;
    }
    if (m_encrypt) {
        ComputeKey();
    }
    m_staged.clear();
    const uint32_t n = m_singleUnitWrite ? 1 : m_n;
    // Everything is built first; the old bytes are touched only when the
    // sectors and both tables fit the old stored size.
    bool ok = length == 0 || WriteSectors(static_cast<const uint8_t*>(buffer), 0, n);
    ok = ok && m_t[n] <= m_oldStored && WriteSectorTable();
    if (!ok) {
        m_staged.clear();
        e = old;
        m_failed = false;
        return false;
    }
    // The chunk MD5s now cover the new stored length and follow it.
    RestartBlockValidation(BlockValidationOf(m_owner), m_t[n + 1]);
    for (const auto& piece : m_staged) {
        if (!IOHandler::WriteData(piece.second.data(), piece.first, static_cast<uint32_t>(piece.second.size()))) {
            ok = false;
            break;
        }
    }
    m_staged.clear();
    m_written = length;
    Finish(ok);
    return ok && !m_failed;
}

}  // namespace System_Vellio
