// The block entry record that the whole archive library passes around (one
// per block of an archive: where the stored bytes are, how large they are
// and how they are stored, plus the attributes of "(attributes)"), and the
// block flags.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

enum BlockFlags : uint32_t {
    BLOCK_FLAG_IMPLODE = 0x00000100,        // PKWARE implode, no mask byte
    BLOCK_FLAG_COMPRESS = 0x00000200,       // codec masks of System_VComp
    BLOCK_FLAG_COMPRESSION_MASK = 0x0000FF00,
    BLOCK_FLAG_ENCRYPTED = 0x00010000,
    BLOCK_FLAG_KEY_ADJUSTED = 0x00020000,   // key moved by position and size
    BLOCK_FLAG_ENCRYPTION_MASK = 0x000F0000,
    BLOCK_FLAG_DELTA = 0x00100000,
    BLOCK_FLAG_PATCH_MASK = 0x00F00000,
    BLOCK_FLAG_SINGLE_UNIT = 0x01000000,
    BLOCK_FLAG_DELETE_MARKER = 0x02000000,
    BLOCK_FLAG_SECTOR_CRC = 0x04000000,
    BLOCK_FLAG_EXISTS = 0x80000000,
};

// Files without any of these bits must have stored size == file size.
constexpr uint32_t kBlockFlagsTransformed = 0x001FFF00;

struct BlockEntry {
    uint64_t position = 0;    // of the stored bytes, from the archive header
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    uint64_t fileTime = 0;    // FILETIME form, from "(attributes)"
    uint32_t crc32 = 0;
    uint8_t md5[16] = {};
    uint8_t signatureFlag = 0;  // a file signature is registered for the file
    uint8_t deltaFlag = 0;
};

}  // namespace Vellio
}  // namespace Valdrex
