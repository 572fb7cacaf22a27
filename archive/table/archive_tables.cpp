/*
 * Gives one view of an archive's blocks, whether they sit in the classic block table or in a BET.
 * GetBlockEntry and the attribute setters ask UsesBet which side holds an index; on the BET side
 * an attribute is touched only when its open flag is set and its array reaches the index. Names
 * are found through the hash table, or through the HET when there is none. Inserting into a full
 * hash table rebuilds it from the name list and tries once more.
 */
#include "archive/table/archive_tables.h"

#include "archive/crypt/name_hash.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace Valdrex {
namespace Vellio {

namespace {

// An index at or past the BET's count is looked for in the block table instead.
bool UsesBet(const VellioArchive* a, uint32_t index) {
    return a->betTable != nullptr && index < a->betTable->entryCount;
}

}  // namespace

int64_t FindHashEntry(VellioArchive* archive, const char* name, bool allowFallback) {
    return LookupHashEntry(archive->hashTable, name, archive->locale, archive->platform, allowFallback);
}

bool RebuildHashTable(VellioArchive* archive, uint32_t newCount) {
    // False means that the list is incomplete, not that it was never taken, so the use is given
    // back here too. A rebuild from a partial list would lose the entries whose names are absent.
    if (!AcquireNameList(archive)) {
        ReleaseNameList(archive);
        return false;
    }
    std::vector<std::string> names;
    names.reserve(archive->nameList.size());
    for (const NameListEntry& e : archive->nameList) {
        names.emplace_back(e.name);
    }
    const bool ok = RebuildHashEntries(&archive->hashTable, names, newCount);
    ReleaseNameList(archive);
    return ok;
}

// The loop runs at most twice: a failed placement may grow the table once, and the second
// placement decides. The name is placed before the entry is appended, so a failed insert leaves
// the block table as it was. blockIndex is stored as given while the entry goes to the end of the
// block table, so both mean the same block only when the caller passes the table's current size.
bool InsertHashEntry(VellioArchive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex) {
    bool grown = false;
    for (;;) {
        if (PlaceHashEntry(&archive->hashTable, name, archive->locale, archive->platform, blockIndex)) {
            // Appending can move the whole table in memory, so it is done under the entry mutex.
            std::lock_guard<Lock::RMutex> lock(archive->entryMutex);
            archive->blockTable.push_back(entry);
            return true;
        }
        const std::size_t n = archive->hashTable.size();
        // A table of 0x8000 entries goes to 0x10000, and one of 0x10000 to 0x20000. The bound
        // below keeps the count within the 32 bits that RebuildHashTable takes.
        const std::size_t newCount = n <= 0x8000 ? 0x10000 : 2 * n;
        if (!grown && newCount <= 0xFFFFFFFFu) {
            if (newCount > 0xFFFFF) {
                std::fprintf(stderr, "VFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
            }
            grown = true;
            if (RebuildHashTable(archive, static_cast<uint32_t>(newCount))) {
                continue;
            }
        }
        std::fprintf(stderr, "VFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
    }
}

BlockEntry GetBlockEntry(const VellioArchive* a, uint32_t index) {
    BlockEntry e;
    if (UsesBet(a, index)) {
        const BetTable& bet = *a->betTable;
        BetGetEntry(&bet, index, &e);
        // A BET keeps these attributes in arrays beside its packed entries, so they are merged
        // into the copy here. An attribute whose open flag is clear keeps the value of a fresh
        // entry.
        if ((a->openFlags & ARCHIVE_KEEP_CRC32) && index < bet.crc32s.size()) {
            e.crc32 = bet.crc32s[index];
        }
        if ((a->openFlags & ARCHIVE_KEEP_MD5) && index < bet.md5s.size()) {
            std::memcpy(e.md5, bet.md5s[index].data(), 16);
        }
        if ((a->openFlags & ARCHIVE_KEEP_FILE_TIME) && index < bet.fileTimes.size()) {
            e.fileTime = bet.fileTimes[index];
        }
        // BetGetEntry goes by the flags the BET was made with; the archive's own open flags have
        // the last word.
        if ((a->openFlags & ARCHIVE_KEEP_SIGNATURE_FLAG) == 0) {
            e.signatureFlag = 0;
        }
        if ((a->openFlags & ARCHIVE_KEEP_DELTA) && FieldInside(bet.deltaBits, index, 1)) {
            e.deltaFlag = static_cast<uint8_t>(GetBitField(bet.deltaBits, index, 1));
        }
        return e;
    }
    // A classic entry is returned as stored, whatever the open flags say.
    if (index < a->blockTable.size()) {
        e = a->blockTable[index];
    }
    return e;
}

// Writes the block table only. For an index that the BET covers, GetBlockEntry goes on answering
// from the BET.
void SetBlockEntry(VellioArchive* a, uint32_t index, const BlockEntry& entry) {
    if (index < a->blockTable.size()) {
        a->blockTable[index] = entry;
    }
}

// When the BET covers the index but the archive does not keep file times, the value is dropped,
// not diverted to the block table. The MD5 and CRC32 setters follow the same rule.
void SetBlockFileTime(VellioArchive* a, uint32_t index, uint64_t fileTime) {
    if (UsesBet(a, index)) {
        if ((a->openFlags & ARCHIVE_KEEP_FILE_TIME) && index < a->betTable->fileTimes.size()) {
            a->betTable->fileTimes[index] = fileTime;
        }
    } else if (index < a->blockTable.size()) {
        a->blockTable[index].fileTime = fileTime;
    }
}

void SetBlockMD5(VellioArchive* a, uint32_t index, const uint8_t md5[16]) {
    if (UsesBet(a, index)) {
        if ((a->openFlags & ARCHIVE_KEEP_MD5) && index < a->betTable->md5s.size()) {
            std::memcpy(a->betTable->md5s[index].data(), md5, 16);
        }
    } else if (index < a->blockTable.size()) {
        std::memcpy(a->blockTable[index].md5, md5, 16);
    }
}

void SetBlockCRC32(VellioArchive* a, uint32_t index, uint32_t crc32) {
    if (UsesBet(a, index)) {
        if ((a->openFlags & ARCHIVE_KEEP_CRC32) && index < a->betTable->crc32s.size()) {
            a->betTable->crc32s[index] = crc32;
        }
    } else if (index < a->blockTable.size()) {
        a->blockTable[index].crc32 = crc32;
    }
}

void SetBlockSignatureFlag(VellioArchive* a, uint32_t index, uint8_t flag) {
    if (UsesBet(a, index)) {
        if ((a->openFlags & ARCHIVE_KEEP_SIGNATURE_FLAG) && FieldInside(a->betTable->signatureFlags, index, 1)) {
            // The BET has one bit per block, so any nonzero flag becomes 1; the block table keeps
            // the byte as given.
            SetBitField(a->betTable->signatureFlags, index, 1, flag != 0 ? 1 : 0);
        }
    } else if (index < a->blockTable.size()) {
        a->blockTable[index].signatureFlag = flag;
    }
}

uint8_t GetBlockSignatureFlag(const VellioArchive* a, uint32_t index) { return GetBlockEntry(a, index).signatureFlag; }

void SetBlockDeltaFlag(VellioArchive* a, uint32_t index, uint8_t flag) {
    if (UsesBet(a, index)) {
        // BetInit starts the delta bits at zero, so a first load needs to write only the ones.
        if ((a->openFlags & ARCHIVE_KEEP_DELTA) && flag != 0 && FieldInside(a->betTable->deltaBits, index, 1)) {
            SetBitField(a->betTable->deltaBits, index, 1, 1);
        }
    } else if (index < a->blockTable.size()) {
        a->blockTable[index].deltaFlag = flag;
    }
}

uint64_t GetFilePosition(VellioArchive* archive, const char* name) {
    constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint32_t block = kHetNotFound;
    if (archive->hashTable.empty()) {
        block = HetLookupName(archive->hetTable.get(), name, archive->betTable.get());
    } else {
        const int64_t i = FindHashEntry(archive, name, true);
        if (i >= 0) {
            block = archive->hashTable[static_cast<std::size_t>(i)].blockIndex;
        }
    }
    const uint32_t blocks =
        archive->betTable != nullptr ? archive->betTable->entryCount : static_cast<uint32_t>(archive->blockTable.size());
    // The block index comes from the archive's own tables, so one past the last block counts as
    // not found.
    if (block == kHetNotFound || block >= blocks) {
        return kNotFound;
    }
    return GetBlockEntry(archive, block).position;
}

// Maps each block's MD5 to its index. Blocks with equal MD5s share one key and the highest index
// stays: if blocks 3 and 7 match, the answer is 7. The index is built once and later SetBlockMD5
// calls do not reach it, so the MD5s must be loaded before the first call.
void BuildMD5Index(VellioArchive* archive) {
    if (archive->md5IndexBuilt) {
        return;
    }
    const uint32_t blocks =
        archive->betTable != nullptr ? archive->betTable->entryCount : static_cast<uint32_t>(archive->blockTable.size());
    for (uint32_t i = 0; i < blocks; ++i) {
        const BlockEntry e = GetBlockEntry(archive, i);
        std::array<uint8_t, 16> key;
        std::memcpy(key.data(), e.md5, 16);
        archive->md5Index[key] = i;
    }
    archive->md5IndexBuilt = 1;
}

}  // namespace Vellio
}  // namespace Valdrex

// Neutral entries are accepted as a fallback, and outIndex is written only when the name is found.
bool VFileFindHashEntry(Valdrex::Vellio::VellioArchive* archive, const char* name, int64_t* outIndex) {
    const int64_t i = Valdrex::Vellio::FindHashEntry(archive, name, true);
    if (i < 0) {
        return false;
    }
    *outIndex = i;
    return true;
}
