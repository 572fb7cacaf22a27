/*
 * Finds block indices by name hash in an open-addressed table, and builds, saves and loads that
 * table. HetNameHash folds and hashes a name, MaskHash splits the hash into a slot byte, a
 * remaining part and a start slot, and probing goes on from there until the slot byte and the part
 * held in the BET both match. The HET and the BET are therefore a pair: they must share one hash
 * width and be filled together. HetInit has to run before the first insertion.
 */
#include "archive/table/het_table.h"

#include "archive/handle/vellio_archive.h"
#include "archive/table/bet_table.h"
#include "archive/table/hash_table.h"
#include "archive/table/le_bytes.h"
#include "core/hash/hash_lookup.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr std::size_t kMaxHashedName = 259;

struct Masked {
    uint8_t byte;
    uint64_t part;
    uint32_t start;
};

// Setting the top bit keeps the slot byte at 0x80 or above, so a used slot never looks like a free
// one (0). At 64 bits, 0x0123456789ABCDEF becomes 0x8123456789ABCDEF: byte 0x81, part
// 0x23456789ABCDEF. Callers first rule out a width under 8, which would break the shift, and a
// slot count of 0, which would divide by zero.
Masked MaskHash(const HetTable* het, uint64_t hash) {
    const uint64_t u = (hash & het->andMask) | het->orMask;
    Masked m;
    m.byte = static_cast<uint8_t>(u >> (het->hashBits - 8));
    m.part = u & (het->andMask >> 8);
    m.start = static_cast<uint32_t>(u % het->slotCount);
    return m;
}

// Gives kHetNotFound when the field lies outside the array. Both probing loops compare the result
// with the BET's entry count, so that value drops out there without a test of its own.
uint32_t SlotIndex(const HetTable* het, uint32_t slot) {
    const uint64_t bit = static_cast<uint64_t>(slot) * het->indexEntrySize;
    if (!FieldInside(het->indexArray, bit, het->indexEntrySize)) {
        return kHetNotFound;
    }
    return static_cast<uint32_t>(GetBitField(het->indexArray, bit, het->indexEntrySize));
}

}  // namespace

// "Units/Foo.TXT" and "units\foo.txt" hash alike. Only ASCII letters are folded, other bytes go in
// unchanged. A null name hashes like an empty one, and of a longer name only the first 259
// characters count.
uint64_t HetNameHash(const char* name) {
    char copy[kMaxHashedName];
    std::size_t n = 0;
    for (; name != nullptr && name[n] != 0 && n < kMaxHashedName; ++n) {
        char c = name[n];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '/') {
            c = '\\';
        }
        copy[n] = c;
    }
    // The two words carry the seeds in and the hash halves out: pc 0x11111111 and pb 0x22222222
    // combine to 0x2222222211111111.
    uint32_t pc = 2;
    uint32_t pb = 1;
    Hash::Lookup3(copy, n, &pc, &pb);
    return static_cast<uint64_t>(pc) | (static_cast<uint64_t>(pb) << 32);
}

// 48 bits give andMask 0xFFFFFFFFFFFF and orMask 0x800000000000. Widths of 64 and 0 are split off
// because shifting a 64-bit value by 64 or by a negative count is undefined.
void HetSetHashBits(HetTable* het, uint32_t hashBits) {
    het->hashBits = hashBits;
    het->andMask = hashBits >= 64 ? ~0ull : (1ull << hashBits) - 1;
    het->orMask = hashBits == 0 ? 0 : 1ull << (hashBits - 1);
}

void HetInit(HetTable* het, uint32_t fileCount, uint32_t hashBits) {
    *het = HetTable{};
    het->fileCount = fileCount;
    // Three files get 4 slots and 100 get 133, but one file gets 1 and two get 2. A table can thus
    // be completely full, which is why the probing loops also stop on coming back to their start
    // slot.
    het->slotCount = static_cast<uint32_t>(static_cast<uint64_t>(fileCount) * 100 / 75);
    het->indexBits = BitLength(fileCount);
    het->indexEntrySize = het->indexBits;
    het->extraBits = 0;
    het->nameHashBytes.assign(het->slotCount, 0);
    HetSetHashBits(het, hashBits);
}

std::vector<uint32_t> HetBlockIndices(const HetTable* het) {
    std::vector<uint32_t> indices;
    for (uint32_t slot = 0; slot < het->nameHashBytes.size(); ++slot) {
        if (het->nameHashBytes[slot] != 0) {
            indices.push_back(SlotIndex(het, slot));
        }
    }
    return indices;
}

// Linear probing from the hash's start slot. A free slot ends the search, because an insertion
// would have used it. Without a BET nothing can be confirmed, so the result is kHetNotFound.
uint32_t HetLookup(const HetTable* het, uint64_t hash, const BetTable* bet) {
    if (het == nullptr || het->slotCount == 0 || het->hashBits < 8 || het->indexArray.empty()) {
        return kHetNotFound;
    }
    const Masked m = MaskHash(het, hash);
    uint32_t slot = m.start;
    do {
        const uint8_t b = het->nameHashBytes[slot];
        if (b == 0) {
            break;
        }
        // The slot byte has only 128 possible values and is just a quick filter; the part stored
        // in the BET decides. On a mismatch the walk goes on.
        if (b == m.byte) {
            const uint32_t index = SlotIndex(het, slot);
            if (bet != nullptr && index < bet->entryCount && BetGetHashPart(bet, index) == m.part) {
                return index;
            }
        }
        slot = slot + 1 == het->slotCount ? 0 : slot + 1;
    } while (slot != m.start);
    return kHetNotFound;
}

uint32_t HetLookupName(const HetTable* het, const char* name, const BetTable* bet) {
    return HetLookup(het, HetNameHash(name), bet);
}

// Fills the first free slot on the hash's probe path and stores the remaining hash part in the BET
// entry of the block. Returns false for an unusable table, an index that does not fit, a full
// table or a masked hash that is already present.
bool HetInsertHash(HetTable* het, uint64_t hash, uint32_t blockIndex, BetTable* bet) {
    if (het->slotCount == 0 || het->hashBits < 8 || bet == nullptr) {
        return false;
    }
    if (het->indexArray.empty()) {
        het->indexArray.assign(BitBytesFor(static_cast<uint64_t>(het->indexEntrySize) * het->slotCount), 0xFF);
    }
    const Masked m = MaskHash(het, hash);
    uint32_t slot = m.start;
    do {
        const uint8_t b = het->nameHashBytes[slot];
        if (b == 0) {
            const uint64_t bit = static_cast<uint64_t>(slot) * het->indexEntrySize;
            // An index must fit its field: with 3-bit entries 7 passes and 8 is refused.
            // BetSetHashPart comes last in the condition, so the BET is not touched when the HET
            // could not hold the index.
            if ((het->indexEntrySize < 64 && (static_cast<uint64_t>(blockIndex) >> het->indexEntrySize) != 0) ||
                !FieldInside(het->indexArray, bit, het->indexEntrySize) || !BetSetHashPart(bet, blockIndex, m.part)) {
                return false;
            }
            SetBitField(het->indexArray, bit, het->indexEntrySize, blockIndex);
            // Written last, since a nonzero byte is what marks the slot as used.
            het->nameHashBytes[slot] = m.byte;
            return true;
        }
        if (b == m.byte) {
            const uint32_t index = SlotIndex(het, slot);
            if (index < bet->entryCount && BetGetHashPart(bet, index) == m.part) {
                return false;  // the same masked hash twice
            }
        }
        slot = slot + 1 == het->slotCount ? 0 : slot + 1;
    } while (slot != m.start);
    return false;  // full
}

bool HetInsert(HetTable* het, const char* name, uint32_t blockIndex, BetTable* bet) {
    return HetInsertHash(het, HetNameHash(name), blockIndex, bet);
}

std::size_t HetSerializedSize(const HetTable* het) {
    return kHetHeaderBytes + het->slotCount +
           BitBytesFor(static_cast<uint64_t>(het->indexEntrySize) * het->slotCount);
}

bool SaveHashEntryTableToBuffer(const HetTable* het, uint8_t* buffer, std::size_t size) {
    const std::size_t total = HetSerializedSize(het);
    // The total goes into a 32-bit field, so a larger table cannot be stored.
    if (size < total || total > 0xFFFFFFFFu) {
        return false;
    }
    const std::size_t indexBytes = total - kHetHeaderBytes - het->slotCount;
    Le::Put32(buffer + 0, static_cast<uint32_t>(total));
    Le::Put32(buffer + 4, het->fileCount);
    Le::Put32(buffer + 8, het->slotCount);
    Le::Put32(buffer + 12, het->hashBits);
    Le::Put32(buffer + 16, het->indexEntrySize);
    Le::Put32(buffer + 20, het->extraBits);
    Le::Put32(buffer + 24, het->indexBits);
    Le::Put32(buffer + 28, static_cast<uint32_t>(indexBytes));
    if (het->slotCount != 0) {
        std::memcpy(buffer + kHetHeaderBytes, het->nameHashBytes.data(), het->slotCount);
    }
    uint8_t* index = buffer + kHetHeaderBytes + het->slotCount;
    // A table without insertions has no index array yet; it is stored as the same all-ones fill
    // that HetInsertHash starts from.
    if (indexBytes != 0 && het->indexArray.empty()) {
        std::memset(index, 0xFF, indexBytes);
    } else if (indexBytes != 0) {
        std::memcpy(index, het->indexArray.data(), std::min(indexBytes, het->indexArray.size()));
    }
    return true;
}

std::unique_ptr<HetTable> LoadHetTable(const uint8_t* data, std::size_t length) {
    if (length < kHetHeaderBytes || Le::Get32(data) > length) {
        return nullptr;
    }
    const std::size_t tableSize = Le::Get32(data);
    const uint32_t fileCount = Le::Get32(data + 4);
    const uint32_t slotCount = Le::Get32(data + 8);
    const uint32_t hashBits = Le::Get32(data + 12);
    const uint32_t entrySize = Le::Get32(data + 16);
    const uint32_t extraBits = Le::Get32(data + 20);
    const uint32_t indexBits = Le::Get32(data + 24);
    const uint32_t indexBytes = Le::Get32(data + 28);
    // The product stays 64 bits wide, so a file count whose slot count would exceed 32 bits is
    // refused here, before HetInit would cut it down. The width limits keep the shifts in MaskHash
    // valid.
    if (static_cast<uint64_t>(fileCount) * 100 / 75 != slotCount || hashBits < 8 || hashBits > 64 ||
        entrySize > 32 || static_cast<uint64_t>(indexBits) + extraBits > entrySize) {
        return nullptr;
    }
    const uint64_t indexLimit = BitBytesFor(static_cast<uint64_t>(entrySize) * slotCount);
    // The stored index array may be shorter than the slots call for, but not longer, and all three
    // sections must fit in the stated table size.
    if (indexBytes > indexLimit || kHetHeaderBytes + static_cast<uint64_t>(slotCount) + indexBytes > tableSize) {
        return nullptr;
    }
    auto het = std::make_unique<HetTable>();
    // HetInit resets the whole struct and works out its own index widths, so the stored widths
    // have to be set after it.
    HetInit(het.get(), fileCount, hashBits);
    het->indexEntrySize = entrySize;
    het->extraBits = extraBits;
    het->indexBits = indexBits;
    if (slotCount != 0) {
        std::memcpy(het->nameHashBytes.data(), data + kHetHeaderBytes, slotCount);
    }
    // Full size, so every slot's index can be read; unstored slots stay all ones.
    het->indexArray.assign(static_cast<std::size_t>(indexLimit), 0xFF);
    if (indexBytes != 0) {
        std::memcpy(het->indexArray.data(), data + kHetHeaderBytes + slotCount, indexBytes);
    }
    return het;
}

namespace {

// A new width changes the slot byte, the part and usually the start slot of a hash. Earlier
// insertions are therefore discarded, and the caller has to insert all names again.
bool GrowHetHashBits(HetTable* het, BetTable* bet, uint32_t* hashBits) {
    if (*hashBits >= 64) {
        return false;
    }
    ++*hashBits;
    HetSetHashBits(het, *hashBits);
    BetSetHashBits(bet, *hashBits);
    het->indexArray.clear();
    std::fill(het->nameHashBytes.begin(), het->nameHashBytes.end(), 0);
    return true;
}

}  // namespace

bool BuildHetFromNames(VellioArchive* archive, const std::vector<std::string>& names,
                       const std::vector<std::string>& specialNames, bool dropHashTable) {
    BetTable* bet = archive->betTable.get();
    if (bet == nullptr) {
        return false;
    }
    uint32_t hashBits = 64;
    // The BET must have the width of the new HET before the first insertion writes hash parts into
    // it.
    BetSetHashBits(bet, hashBits);
    auto het = std::make_unique<HetTable>();
    HetInit(het.get(), bet->entryCount, hashBits);

    std::vector<std::pair<const std::string*, bool>> walk;  // name, special
    for (const std::string& n : names) {
        walk.emplace_back(&n, false);
    }
    for (const std::string& s : specialNames) {
        // A special name already in the list is left out, as its second insertion would be refused
        // as a repeated hash.
        if (std::find(names.begin(), names.end(), s) == names.end()) {
            walk.emplace_back(&s, true);
        }
    }
    bool restarted = true;
    while (restarted) {
        restarted = false;
        for (const auto& item : walk) {
            const int64_t entry =
                LookupHashEntry(archive->hashTable, item.first->c_str(), archive->locale, archive->platform, true);
            if (entry < 0) {
                if (item.second) {
                    continue;
                }
                return false;
            }
            const uint32_t block = archive->hashTable[static_cast<std::size_t>(entry)].blockIndex;
            if (!HetInsert(het.get(), item.first->c_str(), block, bet)) {
                // 64 bits cannot grow: a true collision ends the build.
                if (!GrowHetHashBits(het.get(), bet, &hashBits)) {
                    return false;
                }
                restarted = true;
                break;
            }
        }
    }
    // Only a complete table reaches the archive; the failure returns above leave its hetTable and
    // hashTable as they were. The hash table may go only now, because the loop looked up block
    // indices in it.
    archive->hetTable = std::move(het);
    if (dropHashTable) {
        HashTable().swap(archive->hashTable);
    }
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
