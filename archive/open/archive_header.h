// The archive header and the user-data header: their layout, the record the
// library reads them into, and the reader and writer of the 208 header
// bytes that every VellioArchive keeps (VellioArchive::header).
//
// Archive header, little-endian; a field exists in the versions whose
// header size covers it:
//
//   offset size field
//   0      4    magic "VLQ" 0x1A
//   4      4    header size: 32 (v0), 44 (v1), 44 or 68 (v2), >= 208 (v3)
//   8      4    archive size, 32 bits
//   12     2    format version
//   14     2    sector shift: sector size = 512 << (shift & 31)
//   16     4    hash table position, low 32 bits
//   20     4    block table position, low 32 bits
//   24     4    hash table entry count (a power of two)
//   28     4    block table entry count
//   32     8    extended block table position (0 = none)
//   40     2    hash table position, high 16 bits
//   42     2    block table position, high 16 bits
//   44     8    archive size, 64 bits
//   52     8    BET table position
//   60     8    HET table position
//   68     8    stored size of the hash table
//   76     8    stored size of the block table
//   84     8    stored size of the extended block table
//   92     8    stored size of the HET table
//   100    8    stored size of the BET table
//   108    4    MD5 chunk size (0 = no chunk MD5s)
//   112    16   MD5 of the stored block table
//   128    16   MD5 of the stored hash table
//   144    16   MD5 of the extended block table
//   160    16   MD5 of the stored BET table
//   176    16   MD5 of the stored HET table
//   192    16   MD5 of header bytes 0 to 191
//
// User-data header (12 bytes): magic "VLQ" 0x1B, user data size (u32), the
// archive header's position counted from this header (u32); the user data
// starts 12 bytes after it.
//
// Positions are counted from the first byte of the archive header. In
// memory, versions 0 and 1 get the version 3 fields derived (DeriveHeader),
// so the library reads 64-bit positions and sizes alone; version 2 is kept
// as version 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Vellio {

constexpr uint32_t kArchiveMagic = 0x1A514C56u;   // "VLQ" 0x1A
constexpr uint32_t kUserDataMagic = 0x1B514C56u;  // "VLQ" 0x1B
constexpr std::size_t kUserDataHeaderBytes = 12;
constexpr std::size_t kHeaderMD5Bytes = 192;  // bytes covered by the header MD5
constexpr uint32_t kHeaderSizeV0 = 32;
constexpr uint32_t kHeaderSizeV1 = 44;
constexpr uint32_t kHeaderSizeV2 = 68;
constexpr uint32_t kHeaderSizeV3 = 208;

// Offsets of the MD5 fields.
enum HeaderMD5Offset : std::size_t {
    HEADER_MD5_BLOCK_TABLE = 112,
    HEADER_MD5_HASH_TABLE = 128,
    HEADER_MD5_EXTENDED_TABLE = 144,
    HEADER_MD5_BET_TABLE = 160,
    HEADER_MD5_HET_TABLE = 176,
    HEADER_MD5_HEADER = 192,
};

struct ArchiveHeader {
    uint32_t magic = 0;
    uint32_t headerSize = 0;
    uint32_t archiveSize32 = 0;
    uint16_t formatVersion = 0;
    uint16_t sectorShift = 0;
    uint64_t hashTablePosition = 0;   // 48 bits: offsets 16 and 40
    uint64_t blockTablePosition = 0;  // 48 bits: offsets 20 and 42
    uint32_t hashCount = 0;
    uint32_t blockCount = 0;
    uint64_t extendedTablePosition = 0;
    uint64_t archiveSize = 0;
    uint64_t betPosition = 0;
    uint64_t hetPosition = 0;
    uint64_t hashTableSize = 0;
    uint64_t blockTableSize = 0;
    uint64_t extendedTableSize = 0;
    uint64_t hetSize = 0;
    uint64_t betSize = 0;
    uint32_t md5ChunkSize = 0;
};

// Reads every field of the 208 bytes (whatever the version says).
ArchiveHeader ReadArchiveHeader(const uint8_t* bytes);
// Writes every field into the 208 bytes; the MD5 fields are left alone.
void WriteArchiveHeaderFields(const ArchiveHeader& header, uint8_t* bytes);

// Whether magic, version and header size form a header this library reads
// (after a version 2 header was turned into version 1).
bool IsAcceptedHeaderShape(const ArchiveHeader& header);

// The in-memory form: version 2 becomes 1; version 0 loses the extended
// table and both high words; versions 0 and 1 get chunk size 0 and the
// stored sizes and 64-bit archive size that only version 3 stores.
void DeriveHeader(ArchiveHeader* header);

// The checks of a derived header against the size of the whole file (all
// sums in 64 bits, so none can wrap): table positions inside the file and
// in order, and for version 3 every table inside the stored archive size
// and the archive inside the file.
bool HeaderFitsFile(const ArchiveHeader& header, uint64_t fileSize);

// The room of the chunk MD5s behind `length` stored bytes: 16 bytes per
// started chunk of `chunkSize`, none without chunks (chunk size 0).
uint64_t ChunkMd5Bytes(uint32_t chunkSize, uint64_t length);

// Where a table named by a derived header lies: its position and the bytes
// it takes there (for HET and BET their chunk MD5s included).
struct StoredRange {
    uint64_t position = 0;
    uint64_t length = 0;
};
// The tables the header names: the hash and block tables when their counts
// are above 0, the extended block, HET and BET tables when their positions
// are.
std::vector<StoredRange> StoredTableRanges(const ArchiveHeader& header);

// The MD5 of bytes 0 to 191 compared with bytes 192 to 207.
bool HeaderMD5Matches(const uint8_t* bytes);
void StoreHeaderMD5(uint8_t* bytes);

// The largest s with (sectorSize >> 9) >= 2^s; 0 below 1024.
uint16_t SectorShiftFor(uint32_t sectorSize);
// The header size of a version, the one rule of the writer, the opening
// and the write-cache backup: 32 (v0), 44 (v1), 68 (v2), 208 from v3 on.
uint32_t HeaderSizeForVersion(uint16_t version);
// Whether the library can write a derived header back in its own version:
// from version 3 on only a header of 208 bytes, the bytes it keeps (a
// longer one would lose its rest).
bool HeaderWritesBack(const ArchiveHeader& header);

struct UserDataHeader {
    uint32_t userDataSize = 0;
    uint32_t headerPosition = 0;
};
// True when the 12 bytes are a user-data header.
bool ReadUserDataHeader(const uint8_t* bytes, std::size_t length, UserDataHeader* out);

}  // namespace Vellio
}  // namespace Valdrex
