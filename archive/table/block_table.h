// The classic block table and the extended block table on disk.
//
// Block table entry (16 bytes, little-endian):
//
//   offset size field
//   0      4    position of the stored file, low 32 bits (from the header)
//   4      4    stored size, low 32 bits
//   8      4    file size, low 32 bits
//   12     4    block flags
//
// Extended block table: one u16 per block, in block order, holding bits
// 32-47 of the position; stored neither enciphered nor compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

constexpr std::size_t kBlockEntryBytes = 16;

using BlockTable = std::vector<BlockEntry>;

// Parses `count` entries; false when `length` is short.
bool ParseBlockTable(const uint8_t* bytes, std::size_t length, std::size_t count, BlockTable* out);
void SerializeBlockTable(const BlockTable& table, std::vector<uint8_t>* out);

// Adds bits 32-47 of each position from the extended table; false when it
// is shorter than two bytes per block.
bool ApplyExtendedBlockTable(const uint8_t* bytes, std::size_t length, BlockTable* table);
void SerializeExtendedBlockTable(const BlockTable& table, std::vector<uint8_t>* out);

}  // namespace Vellio
}  // namespace Valdrex
