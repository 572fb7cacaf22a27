/*
 * Reads, writes, searches and rebuilds the hash table that leads from a name to a block index. One
 * hash of the name picks the starting slot and two others, stored in the entry, identify it; the
 * name itself is not stored. Lookup, placement and rebuild all walk from the starting slot with
 * the same wrapping mask, so they must agree on it and the table size must be a power of two.
 */
#include "archive/table/hash_table.h"

#include "archive/crypt/name_hash.h"
#include "archive/table/le_bytes.h"

#include <algorithm>

namespace Valdrex {
namespace Vellio {

HashTable MakeHashTable(std::size_t count) { return HashTable(count); }

bool ParseHashTable(const uint8_t* bytes, std::size_t length, std::size_t count, HashTable* out) {
    // Dividing the length avoids the overflow that count * 16 could cause.
    if (count > length / kHashEntryBytes) {
        return false;
    }
    out->assign(count, HashEntry{});
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + i * kHashEntryBytes;
        HashEntry& e = (*out)[i];
        e.hashA = Le::Get32(p);
        e.hashB = Le::Get32(p + 4);
        e.locale = Le::Get16(p + 8);
        e.platform = p[10];
        e.flags = 0;
        e.blockIndex = Le::Get32(p + 12);
    }
    return true;
}

void SerializeHashTable(const HashTable& table, std::vector<uint8_t>* out) {
    out->assign(table.size() * kHashEntryBytes, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        uint8_t* p = out->data() + i * kHashEntryBytes;
        const HashEntry& e = table[i];
        Le::Put32(p, e.hashA);
        Le::Put32(p + 4, e.hashB);
        Le::Put16(p + 8, e.locale);
        p[10] = e.platform;
        p[11] = e.flags;
        Le::Put32(p + 12, e.blockIndex);
    }
}

int64_t LookupHashEntry(const HashTable& table, const char* name, uint16_t locale, uint8_t platform,
                        bool allowFallback) {
    const std::size_t n = table.size();
    if (n == 0) {
        return -1;
    }
    const std::size_t mask = n - 1;
    const std::size_t start = HashName(name, HASH_TYPE_INDEX) & mask;
    // The slot is seldom in the cache: it loads while the name hashes run.
    __builtin_prefetch(&table[start]);
    const uint64_t pair = NameHashPair(name);
    if (table[start].IsEmpty()) {
        return -1;
    }
    const uint32_t a = static_cast<uint32_t>(pair);
    const uint32_t b = static_cast<uint32_t>(pair >> 32);
    int64_t candidate = -1;
    std::size_t i = start;
    // Ends after one full circle, as a table may hold no empty entry.
    do {
        const HashEntry& e = table[i];
        if (e.IsEmpty()) {
            break;
        }
        // A deleted entry is stepped over rather than ending the search, since entries placed past
        // it may still be in use.
        if (e.blockIndex != kHashEntryDeleted && e.hashA == a && e.hashB == b) {
            if (e.locale == locale && e.platform == platform) {
                return static_cast<int64_t>(i);
            }
            if (allowFallback && (e.locale == 0 || e.locale == locale) &&
                (e.platform == 0 || e.platform == platform)) {
                // Later matches overwrite earlier ones. Asked for locale 0x409 and platform 1,
                // entries (0, 0) and then (0x409, 0) give the second; in the opposite order the
                // neutral one wins.
                candidate = static_cast<int64_t>(i);
            }
        }
        i = (i + 1) & mask;
    } while (i != start);
    return candidate;
}

// Does not look for an existing entry of the same name, locale and platform, so a second call adds
// another one. The block index must be below 0xFFFFFFFE, or the slot still counts as free.
bool PlaceHashEntry(HashTable* table, const char* name, uint16_t locale, uint8_t platform,
                    uint32_t blockIndex) {
    const std::size_t n = table->size();
    if (n == 0) {
        return false;
    }
    const std::size_t mask = n - 1;
    std::size_t i = HashName(name, HASH_TYPE_INDEX) & mask;
    for (std::size_t step = 0; step < n; ++step, i = (i + 1) & mask) {
        HashEntry& e = (*table)[i];
        if (e.blockIndex >= kHashEntryDeleted) {
            e.hashA = HashName(name, HASH_TYPE_NAME_A);
            e.hashB = HashName(name, HASH_TYPE_NAME_B);
            e.locale = locale;
            e.platform = platform;
            e.flags = 0;
            e.blockIndex = blockIndex;
            return true;
        }
    }
    return false;
}

// An entry does not hold its starting-slot hash, so each one is matched by its two stored hashes
// to a name, and that name is hashed again for the new size.
bool RebuildHashEntries(HashTable* table, const std::vector<std::string>& names, std::size_t newCount) {
    if (newCount == 0 || (newCount & (newCount - 1)) != 0) {
        return false;
    }
    struct Known {
        uint64_t key;
        const std::string* name;
    };
    std::vector<Known> known;
    known.reserve(names.size());
    for (const std::string& name : names) {
        known.push_back({NameHashPair(name.c_str()), &name});
    }
    std::sort(known.begin(), known.end(), [](const Known& x, const Known& y) { return x.key < y.key; });

    // Filled apart from the caller's table and swapped in only at the end, which keeps the
    // original intact on every failure.
    HashTable rebuilt(newCount);
    const std::size_t mask = newCount - 1;
    for (const HashEntry& old : *table) {
        if (!old.IsUsed()) {
            continue;
        }
        // Hash A in the low half and B in the high half, the same layout LookupHashEntry takes
        // apart from NameHashPair.
        const uint64_t key = static_cast<uint64_t>(old.hashA) | (static_cast<uint64_t>(old.hashB) << 32);
        auto it = std::lower_bound(known.begin(), known.end(), key,
                                   [](const Known& k, uint64_t v) { return k.key < v; });
        if (it == known.end() || it->key != key) {
            return false;
        }
        const std::size_t start = HashName(it->name->c_str(), HASH_TYPE_INDEX) & mask;
        std::size_t i = start;
        while (rebuilt[i].blockIndex < kHashEntryDeleted) {
            i = (i + 1) & mask;
            if (i == start) {
                return false;
            }
        }
        rebuilt[i] = old;
    }
    table->swap(rebuilt);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
