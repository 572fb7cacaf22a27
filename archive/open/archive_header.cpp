/*
 * Converts the archive header between its little-endian bytes and ArchiveHeader, and checks and
 * completes the values. For reading, the shape check comes before DeriveHeader, which rewrites the
 * version and fills in what older formats do not store; HeaderFitsFile then compares the positions
 * with the file's size. For writing, the fields go into the buffer first and the header MD5 is
 * stored afterwards.
 */
#include "archive/open/archive_header.h"

#include "archive/table/le_bytes.h"
#include "core/hash/md5.h"

#include <cstring>
#include <utility>

namespace Valdrex {
namespace Vellio {

using Le::Get16;
using Le::Get32;
using Le::Get64;
using Le::Put16;
using Le::Put32;
using Le::Put64;

// Reads 112 bytes whatever the header size says, so the buffer must hold that many. Hash and block
// table positions are split: a low part of 0x1000 and a high part of 1 give 0x100001000.
ArchiveHeader ReadArchiveHeader(const uint8_t* b) {
    ArchiveHeader h;
    h.magic = Get32(b);
    h.headerSize = Get32(b + 4);
    h.archiveSize32 = Get32(b + 8);
    h.formatVersion = Get16(b + 12);
    h.sectorShift = Get16(b + 14);
    h.hashTablePosition = Get32(b + 16) | (static_cast<uint64_t>(Get16(b + 40)) << 32);
    h.blockTablePosition = Get32(b + 20) | (static_cast<uint64_t>(Get16(b + 42)) << 32);
    h.hashCount = Get32(b + 24);
    h.blockCount = Get32(b + 28);
    h.extendedTablePosition = Get64(b + 32);
    h.archiveSize = Get64(b + 44);
    h.betPosition = Get64(b + 52);
    h.hetPosition = Get64(b + 60);
    h.hashTableSize = Get64(b + 68);
    h.blockTableSize = Get64(b + 76);
    h.extendedTableSize = Get64(b + 84);
    h.hetSize = Get64(b + 92);
    h.betSize = Get64(b + 100);
    h.md5ChunkSize = Get32(b + 108);
    return h;
}

// Mirrors ReadArchiveHeader offset for offset, so a change to one needs the same change in the
// other. The high parts have 16 bits, which limits these two positions to 48 bits. The MD5 is not
// updated here.
void WriteArchiveHeaderFields(const ArchiveHeader& h, uint8_t* b) {
    Put32(b, h.magic);
    Put32(b + 4, h.headerSize);
    Put32(b + 8, h.archiveSize32);
    Put16(b + 12, h.formatVersion);
    Put16(b + 14, h.sectorShift);
    Put32(b + 16, static_cast<uint32_t>(h.hashTablePosition));
    Put32(b + 20, static_cast<uint32_t>(h.blockTablePosition));
    Put32(b + 24, h.hashCount);
    Put32(b + 28, h.blockCount);
    Put64(b + 32, h.extendedTablePosition);
    Put16(b + 40, static_cast<uint16_t>(h.hashTablePosition >> 32));
    Put16(b + 42, static_cast<uint16_t>(h.blockTablePosition >> 32));
    Put64(b + 44, h.archiveSize);
    Put64(b + 52, h.betPosition);
    Put64(b + 60, h.hetPosition);
    Put64(b + 68, h.hashTableSize);
    Put64(b + 76, h.blockTableSize);
    Put64(b + 84, h.extendedTableSize);
    Put64(b + 92, h.hetSize);
    Put64(b + 100, h.betSize);
    Put32(b + 108, h.md5ChunkSize);
}

// Must see the version as stored: DeriveHeader turns 2 into 1, and a version 2 header of the
// larger size would then be refused.
bool IsAcceptedHeaderShape(const ArchiveHeader& h) {
    if (h.magic != kArchiveMagic) {
        return false;
    }
    switch (h.formatVersion) {
    case 0:
        return h.headerSize == kHeaderSizeV0;
    case 1:
        return h.headerSize == kHeaderSizeV1;
    case 2:
        return h.headerSize == kHeaderSizeV1 || h.headerSize == kHeaderSizeV2;
    default:
        return h.headerSize >= kHeaderSizeV3;
    }
}

void DeriveHeader(ArchiveHeader* h) {
    if (h->formatVersion == 2) {
        h->formatVersion = 1;
    }
    // From version 3 on the sizes are stored in the header and stay as read; below that they are
    // worked out from the positions.
    if (h->formatVersion >= 3) {
        return;
    }
    // Version 0 has 32-bit positions and no extended table, so whatever was read from the later
    // fields is dropped.
    if (h->formatVersion == 0) {
        h->extendedTablePosition = 0;
        h->hashTablePosition &= 0xFFFFFFFFu;
        h->blockTablePosition &= 0xFFFFFFFFu;
    }
    h->md5ChunkSize = 0;
    h->betPosition = h->hetPosition = h->betSize = h->hetSize = 0;
    // The hash table is taken to run up to the block table: positions 0x1000 and 0x3000 give
    // 0x2000 bytes. Reversed positions give 0 instead of wrapping.
    h->hashTableSize =
        h->blockTablePosition >= h->hashTablePosition ? h->blockTablePosition - h->hashTablePosition : 0;
    const uint64_t blockBytes = 16ull * h->blockCount;
    if (h->extendedTablePosition != 0) {
        h->blockTableSize = h->extendedTablePosition >= h->blockTablePosition
                                ? h->extendedTablePosition - h->blockTablePosition
                                : 0;
        // The extended table has 2 bytes per block and ends the archive.
        h->extendedTableSize = 2ull * h->blockCount;
        h->archiveSize = h->extendedTablePosition + h->extendedTableSize;
        return;
    }
    h->extendedTableSize = 0;
    // With the block table at 0x8000 and 256 blocks, the end is 0x9000. If the stored 32-bit size
    // is 0x9500, the archive size becomes 0x9000; if it is 0x8800, that value is kept and the
    // block table gets 0x800 bytes.
    const uint64_t end = h->blockTablePosition + blockBytes;
    h->archiveSize = (end < (1ull << 32) && end <= h->archiveSize32) ? end : h->archiveSize32;
    // A compressed block table ends the archive before 16 bytes per block.
    h->blockTableSize = blockBytes;
    if (h->archiveSize >= h->blockTablePosition && h->archiveSize - h->blockTablePosition < blockBytes) {
        h->blockTableSize = h->archiveSize - h->blockTablePosition;
    }
}

namespace {

// position + size <= limit, without wrapping.
bool Inside(uint64_t position, uint64_t size, uint64_t limit) {
    // Subtracting after the first test avoids a sum that could overflow for huge values.
    return position <= limit && size <= limit - position;
}

}  // namespace

// Version 0 headers need DeriveHeader first, because it clears the high position halves and the
// extended position compared here.
bool HeaderFitsFile(const ArchiveHeader& h, uint64_t fileSize) {
    if (h.hashTablePosition == 0 || h.hashTablePosition > fileSize) {
        return false;
    }
    // The gap between the tables may be smaller than 16 bytes per hash entry, but not larger.
    if (h.blockTablePosition < h.hashTablePosition ||
        h.blockTablePosition - h.hashTablePosition > 16ull * h.hashCount || h.blockTablePosition > fileSize) {
        return false;
    }
    if (h.extendedTablePosition != 0) {
        if (h.extendedTablePosition < h.blockTablePosition ||
            h.extendedTablePosition - h.blockTablePosition > 16ull * h.blockCount ||
            !Inside(h.extendedTablePosition, 2ull * h.blockCount, fileSize)) {
            return false;
        }
    }
    if (h.formatVersion >= 3) {
        // Every table lies inside the stored archive, the archive inside the file.
        const uint64_t size = h.archiveSize;
        if (size > fileSize || !Inside(h.hashTablePosition, h.hashTableSize, size) ||
            !Inside(h.blockTablePosition, h.blockTableSize, size)) {
            return false;
        }
        if (h.extendedTablePosition != 0 && !Inside(h.extendedTablePosition, h.extendedTableSize, size)) {
            return false;
        }
        if ((h.hetPosition != 0 && !Inside(h.hetPosition, h.hetSize, size)) ||
            (h.betPosition != 0 && !Inside(h.betPosition, h.betSize, size))) {
            return false;
        }
    }
    return true;
}

uint64_t ChunkMd5Bytes(uint32_t chunkSize, uint64_t length) {
    // Rounds up to whole chunks: 0x4001 bytes in chunks of 0x4000 make 2 chunks and 32 bytes of
    // MD5s. A length of 0 gives 0.
    return chunkSize == 0 ? 0 : 16 * ((length + chunkSize - 1) / chunkSize);
}

std::vector<StoredRange> StoredTableRanges(const ArchiveHeader& h) {
    std::vector<StoredRange> ranges;
    if (h.hashCount != 0) ranges.push_back({h.hashTablePosition, h.hashTableSize});
    if (h.blockCount != 0) ranges.push_back({h.blockTablePosition, h.blockTableSize});
    if (h.extendedTablePosition != 0) ranges.push_back({h.extendedTablePosition, h.extendedTableSize});
    // These two ranges also take in the chunk MD5s stored behind the table; the ranges above cover
    // the tables alone.
    for (const auto& [position, size] : {std::pair{h.hetPosition, h.hetSize}, std::pair{h.betPosition, h.betSize}}) {
        if (position != 0) ranges.push_back({position, size + ChunkMd5Bytes(h.md5ChunkSize, size)});
    }
    return ranges;
}

bool HeaderMD5Matches(const uint8_t* bytes) {
    uint8_t digest[16];
    Hash::MD5(digest, bytes, kHeaderMD5Bytes);
    return std::memcmp(digest, bytes + HEADER_MD5_HEADER, 16) == 0;
}

// Has to run after the last change to the bytes it covers, or HeaderMD5Matches will fail on them.
void StoreHeaderMD5(uint8_t* bytes) { Hash::MD5(bytes + HEADER_MD5_HEADER, bytes, kHeaderMD5Bytes); }

uint16_t SectorShiftFor(uint32_t sectorSize) {
    uint16_t shift = 0;
    // Counts units of 512 bytes and finds the highest set bit: 4096 gives 8 units and shift 3.
    // Sizes between powers of two round down, so 6144 also gives 3.
    const uint32_t units = sectorSize >> 9;
    while (shift < 31 && (units >> (shift + 1)) != 0) {
        ++shift;
    }
    return units < 2 ? 0 : shift;
}

// After DeriveHeader a version 2 header counts as version 1 and gets that size.
uint32_t HeaderSizeForVersion(uint16_t version) {
    switch (version) {
    case 0:
        return kHeaderSizeV0;
    case 1:
        return kHeaderSizeV1;
    case 2:
        return kHeaderSizeV2;
    default:
        return kHeaderSizeV3;
    }
}

// A version 3 or later header may be longer than the known layout, and ArchiveHeader has no place
// for the extra bytes, so only the exact size can be written back.
bool HeaderWritesBack(const ArchiveHeader& h) {
    return h.formatVersion < 3 || h.headerSize == kHeaderSizeV3;
}

bool ReadUserDataHeader(const uint8_t* bytes, std::size_t length, UserDataHeader* out) {
    // The length is tested first, so a short buffer is not read; on false the output is left
    // untouched.
    if (length < kUserDataHeaderBytes || Get32(bytes) != kUserDataMagic) {
        return false;
    }
    out->userDataSize = Get32(bytes + 4);
    out->headerPosition = Get32(bytes + 8);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
