// The I/O handlers of files stored in an archive: each knows how one file's
// bytes are laid out in the archive and reads them through its source, the
// ArchiveFile below it (the archive's data file, or a validating file), at
// its base offset (the file's offset in the archive).
//
// Stored-file layouts (offsets from the file's offset, little-endian):
//
//   whole        the bytes as they are (no bit of 0xFF00 in the flags)
//   single unit  one sector of stored-size bytes (flag 0x01000000)
//   sectored     N = (file size - 1) / S + 1 sectors of S bytes:
//                  0       sector offset table T[0..N+1] (u32 each);
//                          T[i] starts sector i, T[N] ends the last sector,
//                          T[N+1] ends the checksum table (old files: N+1
//                          words, T[0] = 4N + 4, no checksum table)
//                  T[i]    sector i, decoded to S bytes (the last to the rest)
//                  T[N]    adler32 (from 0; 0 stored as 0xFFFFFFFF) of each
//                          stored sector after deciphering, N words packed
//                          with the sparse codec; 0 = no check
//                Enciphered files (0xF0000): the table with key - 1, sector
//                i with key + i. Flags 0x0200: System_VComp blocks, else
//                PKWARE implode (a sector as long as its decoded size is
//                stored plain).
//
// The writer classes of this family come with the writing code.
#pragma once

#include <cstdint>
#include <vector>

#include "core/lock/mutex.h"

namespace Valdrex {
namespace Vellio {
struct ArchiveFile;
}
}  // namespace Valdrex

namespace System_Vellio {

using Valdrex::Vellio::ArchiveFile;

class IOHandler {
public:
    // Takes a counted reference on `source`.
    IOHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool ReadData(void* buffer, int64_t offset, uint32_t* length);
    virtual bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* length);
    virtual bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool onlyIfLocal);
    virtual bool WriteData(const void* buffer, int64_t offset, uint32_t length);
    virtual bool Flush();
    virtual uint32_t ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset);
    virtual void ResetBaseOffset();
    virtual bool PrepareSize();
    virtual void SetTargetSize(int64_t size);

    // Exactly `length` stored bytes at base offset + offset.
    bool ReadRaw(void* buffer, int64_t offset, uint32_t length);

    ArchiveFile* owner() const { return m_owner; }
    ArchiveFile* source() const { return m_source; }
    void SetSource(ArchiveFile* source);
    int64_t baseOffset() const { return m_baseOffset; }

protected:
    // The data file's core file is read through the streaming layer.
    bool SourceIsStreamed() const;

    ArchiveFile* m_owner;
    ArchiveFile* m_source = nullptr;
    int64_t m_baseOffset;
};

// A file stored whole, or the stored bytes of any file opened raw.
class VellioReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool ReadData(void* buffer, int64_t offset, uint32_t* length) override;
    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    uint32_t ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset) override;
};

class SectorReadHandler : public VellioReadHandler {
public:
    SectorReadHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset, uint32_t sectorSize);

    bool ReadData(void* buffer, int64_t offset, uint32_t* length) override;
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* length) override;
    bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool onlyIfLocal) override;
    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    uint32_t ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset) override;

    // Loads the sector and checksum tables once; with `onlyIfLocal` every
    // range must be present first.
    bool LoadTables(bool onlyIfLocal);

    uint32_t sectorCount() const { return m_sectorCount; }
    const std::vector<uint32_t>& sectorTable() const { return m_table; }
    bool hasChecksums() const { return !m_checksums.empty(); }

private:
    bool InitializeSectorTable();
    bool InitializeChecksumTable();
    bool ReadAndDecompressData(uint8_t* out, uint64_t offset, uint32_t length);
    bool ProcessSector(uint32_t index, uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t expected);
    bool DecodeIntoCache(uint32_t index);
    // A single unit into the cache, which grows as its data decodes.
    bool DecodeSingleUnit();
    // The stored file lies inside the archive, or inside its file when the
    // archive's size is not known (recorded when not).
    bool StoredFileInsideArchive() const;
    void CopyFromCache(uint8_t* out, uint64_t from, uint32_t length) const;
    bool ReadSectors(uint8_t* buffer, uint64_t offset, uint32_t length);
    uint32_t SectorBytes(uint32_t index) const;

    uint32_t m_sectorSize;
    uint32_t m_fileKey = 0;
    bool m_encrypted = false;
    bool m_singleUnit = false;
    bool m_loaded = false;
    uint32_t m_sectorCount = 0;
    std::vector<uint32_t> m_table;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_cache;
    int64_t m_cacheIndex = -1;
    bool m_cacheZero = false;  // a single unit noted bad: reads as zeros
    Valdrex::Lock::RMutex m_tableMutex;
};

}  // namespace System_Vellio
