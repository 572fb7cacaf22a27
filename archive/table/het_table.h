// The HET table of version 3 archives: name -> block index by a 64-bit name
// hash (lookup3 hashlittle2, seeds 2 and 1, over the name lower-cased with
// "/" as "\"). Each slot has one name-hash byte (0 = free) and a block
// index in a packed array; the block's remaining hash bits live in the BET
// (bet_table.h), which every lookup consults. Load factor 75 %.
//
// Stored data (after the 12-byte stored header), little-endian:
//
//   offset      size        field
//   0           4           table size (this 32-byte header + slots + index array)
//   4           4           file count
//   8           4           slot count (= file count * 100 / 75)
//   12          4           hash bit size
//   16          4           index entry size in bits
//   20          4           extra bits
//   24          4           index bits
//   28          4           index array size in bytes
//   32          slot count  name-hash bytes
//   32 + slots  index size  block index bit array
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/table/bit_field.h"

namespace Valdrex {
namespace Vellio {

struct BetTable;
struct VellioArchive;

constexpr uint32_t kHetNotFound = 0xFFFFFFFFu;
constexpr std::size_t kHetHeaderBytes = 32;

struct HetTable {
    uint32_t indexEntrySize = 0;
    uint32_t extraBits = 0;
    uint32_t indexBits = 0;
    std::vector<uint8_t> nameHashBytes;  // one per slot
    BitBytes indexArray;                 // empty until the first insertion
    uint32_t fileCount = 0;
    uint32_t slotCount = 0;
    uint32_t hashBits = 0;
    uint64_t andMask = 0;
    uint64_t orMask = 0;
};

uint64_t HetNameHash(const char* name);

void HetInit(HetTable* het, uint32_t fileCount, uint32_t hashBits);
void HetSetHashBits(HetTable* het, uint32_t hashBits);
bool HetInsert(HetTable* het, const char* name, uint32_t blockIndex, BetTable* bet);
bool HetInsertHash(HetTable* het, uint64_t hash, uint32_t blockIndex, BetTable* bet);
uint32_t HetLookup(const HetTable* het, uint64_t hash, const BetTable* bet);
uint32_t HetLookupName(const HetTable* het, const char* name, const BetTable* bet);
// The block index of every used slot, in slot order (kHetNotFound for a
// slot whose index lies outside the array).
std::vector<uint32_t> HetBlockIndices(const HetTable* het);

std::size_t HetSerializedSize(const HetTable* het);
bool SaveHashEntryTableToBuffer(const HetTable* het, uint8_t* buffer, std::size_t size);
// Null when the data is short or any count, size or width disagrees with
// the bytes present.
std::unique_ptr<HetTable> LoadHetTable(const uint8_t* data, std::size_t length);

// Builds the archive's HET from the classic hash table for `names` (the
// listfile's names); `specialNames` (the archive's special files) that the
// list lacks come last and may be absent. Any other name the hash table
// lacks, or a 64-bit collision, fails the build: the HET is dropped and the
// classic table stays. Without a BET nothing is built. With
// `dropHashTable` the classic hash table is freed on success.
bool BuildHetFromNames(VellioArchive* archive, const std::vector<std::string>& names,
                       const std::vector<std::string>& specialNames, bool dropHashTable);

// BuildHetFromNames over the listfile's names and the special files: the
// names of `text` (`length` bytes) when one is given, else those of the
// archive's "(listfile)". Either becomes the archive's listfile-name store
// unless its name list is in use (its entries point into the store). An
// archive without a "(listfile)", or whose "(listfile)" does not load,
// fails the build and keeps its classic hash table, which still finds
// every file.
bool BuildHetFromListfile(VellioArchive* archive, const char* text, uint64_t length, bool dropHashTable);

}  // namespace Vellio
}  // namespace Valdrex
