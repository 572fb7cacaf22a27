/*
 * Converts the block table between its little-endian disk form and BlockEntry records. A 64-bit
 * position is split over two arrays, so ParseBlockTable must run first, as it replaces the whole
 * table, and ApplyExtendedBlockTable then fills in the upper bits. Writing derives both arrays
 * separately from the same table.
 */
#include "archive/table/block_table.h"

#include "archive/table/le_bytes.h"

namespace Valdrex {
namespace Vellio {

bool ParseBlockTable(const uint8_t* bytes, std::size_t length, std::size_t count, BlockTable* out) {
    if (count > length / kBlockEntryBytes) {
        return false;
    }
    // Attributes such as file time and MD5 are not part of these 16 bytes and stay zero.
    out->assign(count, BlockEntry{});
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + i * kBlockEntryBytes;
        BlockEntry& e = (*out)[i];
        e.position = Le::Get32(p);
        e.storedSize = Le::Get32(p + 4);
        e.fileSize = Le::Get32(p + 8);
        e.flags = Le::Get32(p + 12);
    }
    return true;
}

void SerializeBlockTable(const BlockTable& table, std::vector<uint8_t>* out) {
    out->assign(table.size() * kBlockEntryBytes, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        uint8_t* p = out->data() + i * kBlockEntryBytes;
        Le::Put32(p, static_cast<uint32_t>(table[i].position));
        Le::Put32(p + 4, static_cast<uint32_t>(table[i].storedSize));
        Le::Put32(p + 8, static_cast<uint32_t>(table[i].fileSize));
        Le::Put32(p + 12, table[i].flags);
    }
}

bool ApplyExtendedBlockTable(const uint8_t* bytes, std::size_t length, BlockTable* table) {
    if (table->size() > length / 2) {
        return false;
    }
    for (std::size_t i = 0; i < table->size(); ++i) {
        BlockEntry& e = (*table)[i];
        // The old upper bits are cleared first, so applying twice gives the same result:
        // 0x00000200 with a stored 1 becomes 0x100000200.
        e.position = (e.position & 0xFFFFFFFFull) | (static_cast<uint64_t>(Le::Get16(bytes + 2 * i)) << 32);
    }
    return true;
}

void SerializeExtendedBlockTable(const BlockTable& table, std::vector<uint8_t>* out) {
    out->assign(table.size() * 2, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        Le::Put16(out->data() + 2 * i, static_cast<uint16_t>(table[i].position >> 32));
    }
}

}  // namespace Vellio
}  // namespace Valdrex
