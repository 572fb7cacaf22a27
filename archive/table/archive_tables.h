// The archive-level table operations: name lookup with the archive's
// locale and platform, insertion with growth, rebuilding the hash table,
// the shared name list, block entry access through the classic tables or
// the BET with its attribute arrays, and the MD5 index.
//
// Thread safety: callers hold the archive's lock (ArchiveLock); lookups
// rely on it. Loading the tables from the archive comes with the table
// loader; these operations work on the tables the archive holds.
#pragma once

#include <cstdint>

#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// The hash table index of the name, or -1. Exact locale and platform
// first; with fallback also neutral entries (the last in probe order).
int64_t FindHashEntry(VellioArchive* archive, const char* name, bool allowFallback);

// Inserts the name for `blockIndex` and appends `entry` to the block table.
// A full table grows once (0x10000 entries up to 0x8000, else doubled)
// through RebuildHashTable; failures are printed to standard error.
bool InsertHashEntry(VellioArchive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex);

// Rebuilds the hash table at `newCount` entries from the name list; keeps
// the old table on any failure.
bool RebuildHashTable(VellioArchive* archive, uint32_t newCount);

// Counted use of the name list (archive/enum/name_list.cpp), built from the
// listfile-name store on the first acquisition; answers whether the list
// is complete.
bool AcquireNameList(VellioArchive* archive);
void ReleaseNameList(VellioArchive* archive);

BlockEntry GetBlockEntry(const VellioArchive* archive, uint32_t blockIndex);
void SetBlockEntry(VellioArchive* archive, uint32_t blockIndex, const BlockEntry& entry);
void SetBlockFileTime(VellioArchive* archive, uint32_t blockIndex, uint64_t fileTime);
void SetBlockMD5(VellioArchive* archive, uint32_t blockIndex, const uint8_t md5[16]);
void SetBlockCRC32(VellioArchive* archive, uint32_t blockIndex, uint32_t crc32);
void SetBlockSignatureFlag(VellioArchive* archive, uint32_t blockIndex, uint8_t flag);
uint8_t GetBlockSignatureFlag(const VellioArchive* archive, uint32_t blockIndex);
// On a BET this only sets bits, never clears them.
void SetBlockDeltaFlag(VellioArchive* archive, uint32_t blockIndex, uint8_t flag);

// The block's position, or INT64_MAX when the name is not found.
uint64_t GetFilePosition(VellioArchive* archive, const char* name);

void BuildMD5Index(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex

bool VFileFindHashEntry(Valdrex::Vellio::VellioArchive* archive, const char* name, int64_t* outIndex);
