// The writers of sectored files (compression bits in the block flags):
// SectorReadWriteHandler writes a new file sequentially, sector by sector,
// in the layout the sector reader reads (archive/read/io_handler.h): a file
// of at most one sector as a single unit, any other with its sector offset
// table in front and its sector checksum table behind the last sector (a
// file that a flush cuts short keeps the offsets of the sectors already
// written, even of a single one, behind the room of the longer table);
// SectorInPlaceReadWriteHandler rewrites a file in its old place in one
// write at offset 0.
//
// A new file takes its room at its first write below: as much as its
// stored form can take (its bytes, the offset table and the checksum
// table), at the front of the smallest gap a closed session freed that
// holds it, else at the append position, so files written at the same
// time, on one thread or several, never share bytes, though they may share
// a gap; no lock is held between calls. When it is finished or destroyed
// the room it did not use goes back (space_allocator.h, ReturnRoom).
// Only files of the codec-mask flag (0x200) get compressed sectors: those
// of any other compression flag (0x100, PKWARE implode, which the library
// does not write) are stored as they are, which every reader copies.
// Enciphered files (block flags 0xF0000) get their sectors enciphered with
// the file key + index and the offset table with the key - 1, as the
// reader deciphers them.
//
// The file is marked complete (0x80000000) only when its last byte arrived
// and every compression and write succeeded. An in-place rewrite builds
// every byte first and touches the old data only when all of it fits the
// old stored size.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "archive/compress/vcomp.h"
#include "archive/read/io_handler.h"

namespace System_Vellio {

class SectorReadWriteHandler : public SectorReadHandler {
public:
    // The most stored bytes a re-encipher (RekeyWrittenSectors) holds at
    // once, unless one sector is longer.
    static constexpr uint32_t kRekeyRunBytes = 1u << 20;

    // `codecs`: the archive's codec masks (type in the low byte, level in the
    // high byte); empty means zlib.
    SectorReadWriteHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset, uint32_t sectorSize,
                           const std::vector<uint16_t>& codecs);
    ~SectorReadWriteHandler() override;

    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    bool Flush() override;
    bool PrepareSize() override;
    void SetTargetSize(int64_t size) override { m_targetSize = size; }

    virtual bool WriteChecksumTable();
    virtual bool WriteSectorTable();
    virtual bool WriteAt(const void* buffer, int64_t offset, uint32_t length);
    virtual bool WriteSectors(const uint8_t* bytes, uint32_t first, uint32_t count);

    const std::vector<uint32_t>& writtenTable() const { return m_t; }
    uint32_t bytesWritten() const { return m_written; }

protected:
    // Counts the sectors for the file size; a file of at most one sector
    // becomes a single unit. False when the table cannot be addressed.
    bool PrepareTable();
    uint32_t WriterSectorBytes(uint32_t index) const;
    // A new file takes its room (TakeRoom) at its first write.
    void EnsurePlace();
    // The most bytes the file's stored form can take.
    uint64_t MostStoredBytes() const;
    void ComputeKey();
    // After the file size changed: an adjusted key follows it, so the
    // sectors already stored are enciphered again with the new key, in
    // runs of at most kRekeyRunBytes.
    bool RekeyWrittenSectors();
    void StoreEntry();
    bool HasPlace() const;
    void CommitSpace();
    // Stored size from the table; complete only when `ok` and nothing failed.
    void Finish(bool ok);

    uint32_t m_S;
    uint32_t m_n = 0;
    std::vector<uint32_t> m_t;
    std::vector<uint32_t> m_sums;
    std::vector<uint8_t> m_buffer;
    uint32_t m_fill = 0;
    uint32_t m_nextSector = 0;
    uint32_t m_written = 0;
    int64_t m_targetSize = 0;
    uint64_t m_reserved;
    uint64_t m_room = 0;  // taken for a new file, in a freed gap or at the end
    uint32_t m_gap = 0xFFFFFFFFu;  // the gap's block, or none (kNoGap)
    // A file that had a place when opened may not write past its old bytes.
    uint64_t m_placeLimit = ~0ull;
    std::vector<System_VComp::CodecChoice> m_codecs;
    uint32_t m_key = 0;
    bool m_encrypt;
    // Sectors are compressed only under the codec-mask flag (compression
    // byte 0x02); readers explode every other compressed sector, and the
    // library has no implode, so the others are stored as they are.
    bool m_codecMasks;
    bool m_keyReady = false;
    bool m_prepared = false;
    bool m_spaceHeld = false;
    bool m_failed = false;
    bool m_singleUnitWrite = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;

    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    // A file opened in place but never written keeps its old bytes.
    bool Flush() override { return m_written == 0 || SectorReadWriteHandler::Flush(); }
    bool WriteChecksumTable() override;
    bool WriteSectorTable() override;
    // Collects the bytes; WriteData writes them once everything fits.
    bool WriteAt(const void* buffer, int64_t offset, uint32_t length) override;

private:
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> m_staged;
    uint64_t m_oldStored = 0;
};

}  // namespace System_Vellio
