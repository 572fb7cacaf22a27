// The BET table of version 3 archives: the block entries packed into as few
// bits as their largest values need, the distinct flag values once each,
// and per entry the low (hash bits - 8) bits of its name hash for the HET.
//
// Stored data (after the 12-byte stored header), little-endian:
//
//   offset size  field
//   0      4     table size
//   4      4     entry count
//   8      4     the archive's open flags when written (ignored on read)
//   12     4     entry size in bits
//   16     20    bit positions of file position, file size, stored size,
//                flag index, fifth field (always 0 wide)
//   36     20    the five widths
//   56     4     hash-part entry size in bits
//   60     4     hash-part extra bits
//   64     4     hash-part bits
//   68     4     hash-part array size in bytes
//   72     4     number of distinct flag values
//   76     4 n   the flag values
//   then   (entry size * count + 7) / 8   entry bit array
//   then   hash-part array size           hash-part bit array
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/table/bit_field.h"
#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

constexpr std::size_t kBetHeaderBytes = 76;
constexpr int kBetFields = 5;

enum BetField : int {
    BET_FIELD_POSITION = 0,
    BET_FIELD_FILE_SIZE = 1,
    BET_FIELD_STORED_SIZE = 2,
    BET_FIELD_FLAG_INDEX = 3,
    BET_FIELD_UNUSED = 4,
};

struct BetTable {
    std::vector<uint32_t> flagValues;  // in order first met
    uint32_t entrySize = 0;
    uint32_t fieldPosition[kBetFields] = {};
    uint32_t fieldWidth[kBetFields] = {};
    uint32_t hashPartEntrySize = 0;
    uint32_t hashPartExtra = 0;
    uint32_t hashPartBits = 0;
    BitBytes signatureFlags;  // with open flag 0x200
    BitBytes hashPart;
    BitBytes entries;         // empty until the first BetSetEntry
    uint32_t entryCount = 0;
    std::vector<uint64_t> fileTimes;  // 0x100
    std::vector<uint32_t> crc32s;     // 0x80
    std::vector<std::array<uint8_t, 16>> md5s;  // 0x40
    BitBytes deltaBits;               // 0x1000
    uint32_t openFlags = 0;
};

void BetInit(BetTable* bet, uint32_t entryCount, uint32_t openFlags);
bool BetGetEntry(const BetTable* bet, uint32_t index, BlockEntry* out);
bool BetSetEntry(BetTable* bet, uint32_t index, const BlockEntry& entry);
// Sets the width of field 0..4 and lays the fields out again one after the
// other; false for a field number above 4.
bool BetSetFieldWidth(BetTable* bet, int field, uint32_t width);
// Hash part of (hash bits - 8) bits per entry, made anew and zeroed.
void BetSetHashBits(BetTable* bet, uint32_t hashBits);
uint64_t BetGetHashPart(const BetTable* bet, uint32_t index);
bool BetSetHashPart(BetTable* bet, uint32_t index, uint64_t part);

std::size_t BetSerializedSize(const BetTable* bet);
bool SaveBlockTableToBuffer(const BetTable* bet, uint8_t* buffer, std::size_t size);
// Null when the data is short, a width or position does not fit the entry,
// or the entry and hash-part arrays are not all present.
std::unique_ptr<BetTable> LoadBetTable(const uint8_t* data, std::size_t length, uint32_t openFlags);

// Makes the archive's BET from its block table; with `dropBlockTable` the
// block table is freed afterwards.
bool BuildBetFromBlockTable(VellioArchive* archive, bool dropBlockTable);

}  // namespace Vellio
}  // namespace Valdrex
