// The classic hash table: maps a name (by its two 32-bit name hashes) and a
// locale and platform to a block index, by open addressing with linear
// probing from hash type 0 of the name in a power-of-two table.
//
// On disk each entry is 16 bytes, little-endian:
//
//   offset size field
//   0      4    name hash A (hash type 1)
//   4      4    name hash B (hash type 2)
//   8      2    locale (0 = neutral)
//   10     1    platform (0 = neutral)
//   11     1    flags byte (always 0: cleared on load and insertion)
//   12     4    block index; 0xFFFFFFFF empty, 0xFFFFFFFE deleted
//
// The functions here work on the entries alone; the archive-level lookups
// (archive/table/archive_tables.h) lock the archive and bring the tables in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFFu;
constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFEu;
constexpr std::size_t kHashEntryBytes = 16;

struct HashEntry {
    uint32_t hashA = 0xFFFFFFFFu;
    uint32_t hashB = 0xFFFFFFFFu;
    uint16_t locale = 0xFFFF;
    uint8_t platform = 0xFF;
    uint8_t flags = 0xFF;
    uint32_t blockIndex = kHashEntryEmpty;  // a fresh table is all 0xFF bytes

    bool IsEmpty() const { return blockIndex == kHashEntryEmpty; }
    bool IsUsed() const { return blockIndex < kHashEntryDeleted; }
};

using HashTable = std::vector<HashEntry>;

// A table of `count` entries, every byte 0xFF.
HashTable MakeHashTable(std::size_t count);

// Parses `count` entries of 16 bytes; false when `length` is short. The
// flags byte of every entry is cleared.
bool ParseHashTable(const uint8_t* bytes, std::size_t length, std::size_t count, HashTable* out);
// Writes 16 bytes per entry into `out` (resized).
void SerializeHashTable(const HashTable& table, std::vector<uint8_t>* out);

// The lookup: the matching index or -1. The table size must be a power of
// two (0 finds nothing). An exact locale and platform match is returned at
// once; with fallback, the last match in probe order whose locale is 0 or
// `locale` and whose platform is 0 or `platform` is returned.
int64_t LookupHashEntry(const HashTable& table, const char* name, uint16_t locale, uint8_t platform,
                        bool allowFallback);

// Writes the name's entry into the first empty or deleted entry of its
// probe chain; false when the chain has none (the table is full).
bool PlaceHashEntry(HashTable* table, const char* name, uint16_t locale, uint8_t platform,
                    uint32_t blockIndex);

// Rebuilds the table at `newCount` entries (a power of two), dropping the
// deleted ones; every used entry must belong to one of `names`. False,
// with the table unchanged, when a used entry's hashes match no name or the
// new table cannot hold them all.
bool RebuildHashEntries(HashTable* table, const std::vector<std::string>& names, std::size_t newCount);

}  // namespace Vellio
}  // namespace Valdrex
