// The archive's name list: {name, block index} pairs built on the first
// acquisition from the listfile-name store (read from "(listfile)" when the
// archive has none yet) and matched against the tables.
//
// Classic tables: every used hash slot must be named by the listfile or be
// one of the special files (listed with block index -1, so enumerators
// skip them); a slot left over makes the list incomplete. HET tables: the
// listfile names as they are, special names skipped, unsorted.
//
// Either way a file has one name: a listfile line whose hash pair an
// earlier line (or a special name) already took, the same name again or in
// other letter cases, is left out, so a walk meets every file once and the
// rewritten listfile drops the repeat. The first spelling is kept.

#include "archive/table/archive_tables.h"

#include "archive/crypt/name_hash.h"
#include "archive/handle/vellio_archive.h"
#include "archive/special/listfile.h"
#include "archive/table/het_table.h"
#include "archive/table/table_loader.h"
#include "core/string/string_compare.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace Valdrex {
namespace Vellio {

namespace {

struct SlotRecord {
    uint32_t hashB;
    uint32_t hashA;
    uint32_t slot;
    uint32_t block;
    bool used;
};

bool KeyLess(const SlotRecord& r, std::pair<uint32_t, uint32_t> key) {
    return std::make_pair(r.hashB, r.hashA) < key;
}

std::pair<uint32_t, uint32_t> NameKey(const char* name) {
    return {HashName(name, HASH_TYPE_NAME_B), HashName(name, HASH_TYPE_NAME_A)};
}

enum class Match { Unknown, Named, AlreadyNamed };

// Marks every record of the name's keys used; the block of the first slot.
Match MatchName(std::vector<SlotRecord>* records, const char* name, uint32_t* block) {
    const std::pair<uint32_t, uint32_t> key = NameKey(name);
    auto it = std::lower_bound(records->begin(), records->end(), key, KeyLess);
    if (it == records->end() || std::make_pair(it->hashB, it->hashA) != key) {
        return Match::Unknown;
    }
    if (it->used) {
        return Match::AlreadyNamed;
    }
    *block = it->block;
    for (; it != records->end() && std::make_pair(it->hashB, it->hashA) == key; ++it) {
        it->used = true;
    }
    return Match::Named;
}

bool BuildClassic(VellioArchive* archive) {
    std::vector<SlotRecord> records;
    for (std::size_t i = 0; i < archive->hashTable.size(); ++i) {
        const HashEntry& e = archive->hashTable[i];
        if (e.IsUsed()) {
            records.push_back({e.hashB, e.hashA, static_cast<uint32_t>(i), e.blockIndex, false});
        }
    }
    std::sort(records.begin(), records.end(), [](const SlotRecord& a, const SlotRecord& b) {
        return std::tie(a.hashB, a.hashA, a.slot) < std::tie(b.hashB, b.hashA, b.slot);
    });
    static const char* const kSpecials[] = {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName};
    for (const char* special : kSpecials) {
        uint32_t block = 0;
        if (MatchName(&records, special, &block) == Match::Named) {
            archive->nameList.push_back({special, 0xFFFFFFFFu});
        }
    }
    for (const std::string& n : *archive->listfileNames) {
        uint32_t block = 0;
        const Match match = MatchName(&records, n.c_str(), &block);
        if (match == Match::Unknown) {
            std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", n.c_str());
        }
        if (match == Match::Named) {
            archive->nameList.push_back({n.c_str(), block});
        }
    }
    std::stable_sort(archive->nameList.begin(), archive->nameList.end(),
                     [](const NameListEntry& a, const NameListEntry& b) {
                         const int c = String::CompareNoCaseNullSafe(a.name, b.name);
                         return c != 0 ? c < 0 : a.blockIndex < b.blockIndex;
                     });
    const bool complete = std::all_of(records.begin(), records.end(), [](const SlotRecord& r) { return r.used; });
    if (!complete) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->name.c_str());
    }
    return complete;
}

bool IsWalkSpecial(const std::string& name) {
    const std::vector<std::string>& specials = SpecialFileNames();
    return std::find(specials.begin(), specials.end(), name) != specials.end();
}

}  // namespace

bool AcquireNameList(VellioArchive* archive) {
    if (archive->nameListUsers++ > 0) {
        return archive->nameListComplete != 0;
    }
    archive->nameList.clear();
    archive->nameListComplete = 0;
    // The listfile's size is bounded by the block count, and its names are
    // matched against the hash table: both must be in first.
    if (!InitializeTables(archive)) {
        return false;
    }
    if (archive->listfileNames == nullptr) {
        auto names = std::make_unique<std::vector<std::string>>();
        if (archive->handle != 0) {
            LoadListfile(names.get(), archive->handle);
        }
        archive->listfileNames = std::move(names);
    }
    if (archive->hashTable.empty() && archive->hetTable != nullptr) {
        std::set<std::pair<uint32_t, uint32_t>> named;
        for (const std::string& n : *archive->listfileNames) {
            if (!IsWalkSpecial(n) && named.insert(NameKey(n.c_str())).second) {
                archive->nameList.push_back(
                    {n.c_str(), HetLookupName(archive->hetTable.get(), n.c_str(), archive->betTable.get())});
            }
        }
        archive->nameListComplete = 1;
        return true;
    }
    archive->nameListComplete = BuildClassic(archive) ? 1 : 0;
    return archive->nameListComplete != 0;
}

void ReleaseNameList(VellioArchive* archive) {
    if (--archive->nameListUsers <= 0) {
        archive->nameListUsers = 0;
        archive->nameList.clear();
        archive->nameListComplete = 0;
    }
}

}  // namespace Vellio
}  // namespace Valdrex
