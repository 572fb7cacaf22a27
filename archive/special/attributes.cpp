/*
 * Reads an archive's attributes file whole, checks its size against the kinds it declares and
 * spreads the values over the blocks through the SetBlock functions. Nothing is stored until the
 * size checks pass, so a refused file leaves the blocks as they were.
 */
#include "archive/special/attributes.h"

#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/file_locality.h"
#include "archive/special/listfile.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "archive/table/le_bytes.h"

#include <vector>

namespace Valdrex {
namespace Vellio {

bool LoadAttributes(VellioArchive* archive, bool askLocality) {
    const uint64_t n =
        archive->betTable != nullptr ? archive->betTable->entryCount : static_cast<uint64_t>(archive->blockTable.size());
    HVFILE file = nullptr;
    if (VFileOpenFileEx(archive->handle, kAttributesName, nullptr, 0x10, &file, nullptr, -1) == 0) {
        // Only a missing file (or a deletion marker) is no error.
        const int r = GetFileBlockEntry(archive->handle, kAttributesName, nullptr, 0x10, nullptr, nullptr, nullptr,
                                        nullptr, -1);
        return r == LOOKUP_NOT_FOUND || r == LOOKUP_DELETE_MARKER;
    }
    const int64_t size = VFileGetFileSize(file);
    const uint64_t d = size < 0 ? 0 : static_cast<uint64_t>(size);
    // The size is only a claim until the read, so it is bounded by the block count before a buffer
    // is made from it.
    if (d <= 7 || d > 512 * n + 8 || (askLocality && !IsArchiveFileRangeLocal(file, false))) {
        VFileCloseFile(file);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(d));
    uint32_t count = 0;
    const bool read = d <= 0xFFFFFFFFull && VFileReadFile(file, bytes.data(), static_cast<uint32_t>(d), &count) &&
                      count == d;
    VFileCloseFile(file);
    if (!read) {
        return false;
    }
    const uint32_t kinds = Le::Get32(bytes.data() + 4);
    uint64_t g = 0;
    if (kinds & ATTRIBUTE_CRC32) {
        g += 4 * n;
    }
    if (kinds & ATTRIBUTE_FILE_TIME) {
        g += 8 * n;
    }
    if (kinds & ATTRIBUTE_MD5) {
        g += 16 * n;
    }
    const uint64_t deltaAt = 8 + g;
    if (kinds & ATTRIBUTE_DELTA) {
        // Two sizes are accepted for the delta part. With 10 blocks and CRC32s, g is 40: a file of
        // 50 bytes holds 2 bytes of bits, and any other size is measured against 4 bytes per
        // block, 88 in all.
        g = d == g + (n + 6) / 8 + 8 ? d - 8 : g + 4 * n;
    }
    const bool unknownKinds = (kinds & ~0xFu) != 0;
    // Unknown kinds may add data after the known arrays, so only then may the file be longer than
    // computed.
    if (d - 8 < g || !(unknownKinds || d == g + 8)) {
        return false;
    }
    uint64_t at = 8;
    const uint8_t* p = bytes.data();
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t o = at;
        if (kinds & ATTRIBUTE_CRC32) {
            SetBlockCRC32(archive, i, Le::Get32(p + o + 4ull * i));
            o += 4 * n;
        }
        if (kinds & ATTRIBUTE_FILE_TIME) {
            SetBlockFileTime(archive, i, Le::Get64(p + o + 8ull * i));
            o += 8 * n;
        }
        if (kinds & ATTRIBUTE_MD5) {
            SetBlockMD5(archive, i, p + o + 16ull * i);
        }
        // The last block has no bit. Block 9 of a larger archive reads bit 1 of the second byte.
        if ((kinds & ATTRIBUTE_DELTA) && i + 1 < n && deltaAt + i / 8 < d) {
            SetBlockDeltaFlag(archive, i, (p[deltaAt + i / 8] >> (i & 7)) & 1);
        }
        SetBlockSignatureFlag(archive, i, 0);
    }
    // The mask drops unknown kinds, and kinds recorded earlier stay set.
    archive->attributeKinds |= static_cast<uint8_t>(kinds & 0xF);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
