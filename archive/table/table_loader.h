// The table loader: brings an archive's stored tables into memory once
// (InitializeTables), checking each stored section against its header MD5
// and asking the repair path to fetch a damaged section again.
//
// Stored forms:
//   hash, block   16 bytes per entry, enciphered with the hash or block
//                 table key; compressed exactly when the stored size is not
//                 16 x the entry count.
//   extended      one u16 per block (bits 32-47 of its position).
//   HET, BET      a 12-byte header {signature "HET"/"BET" 0x1A, version 1,
//                 data size} and the data, enciphered (data only) with the
//                 hash or block table key; compressed exactly when the
//                 stored size - 12 is not the data size.
// The header MD5s cover the stored bytes; they are checked only when the
// archive's MD5 chunk size is above 0.
//
// The tables of an archive opened for writing, which a session writes back,
// must also check (write_table_check.h); tables that do not fail the load
// like tables that do not read, and every change of the archive with it.
//
// A failed load prints one line to standard error and leaves the archive
// with one empty hash entry and no blocks (ResetTables), so every lookup
// fails cleanly; every later InitializeTables on it answers false again. Every stored size is checked against the bytes present
// and against a bound on its decoded size before anything is allocated.
//
// Writing the tables back (WriteArchiveChanges and the per-table writers)
// lives beside this loader in table_writer.h.
//
// Thread safety: InitializeTables takes the archive's lock itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;
struct ArchiveHeader;
struct HetTable;
struct BetTable;

constexpr uint32_t kHetSignature = 0x1A544548u;  // "HET" 0x1A
constexpr uint32_t kBetSignature = 0x1A544542u;  // "BET" 0x1A
constexpr std::size_t kExtendedTableHeaderBytes = 12;

bool InitializeTables(VellioArchive* archive);
// Empty tables of `hashCount` entries and no blocks; the archive counts as
// loaded.
void ResetTables(VellioArchive* archive, uint32_t hashCount);
void FreeExtendedTables(VellioArchive* archive);

// Reads `length` bytes at `position` of the archive (from its header) and,
// with a chunk size above 0, checks their MD5 against `expectedMD5`,
// repairing a mismatch unless repair is disabled.
bool ReadAndVerifySection(VellioArchive* archive, uint8_t* buffer, uint64_t position, uint32_t length,
                          const uint8_t* expectedMD5);
// The repair of a section whose MD5 failed: mark the range for fetching
// again and re-read up to 3 times. Fails at once when the archive's data
// is not streamed into writable storage.
bool HandleLoadAndVerify(VellioArchive* archive, uint8_t* buffer, uint64_t position, uint32_t length,
                         const uint8_t* expectedMD5);

// A classic table's plain bytes (`expected` of them) into `out`.
bool ReadClassicTable(VellioArchive* archive, std::vector<uint8_t>* out, uint64_t storedSize, uint64_t expected,
                      uint64_t position, uint32_t key, const uint8_t* expectedMD5);
// A HET or BET table's plain data into `out`.
bool ReadExtendedTable(VellioArchive* archive, std::vector<uint8_t>* out, uint64_t position, uint64_t storedSize,
                       uint32_t key, uint32_t signature, const uint8_t* expectedMD5, bool* outCompressed);

// The HET and BET tables that header `h` names, read and built without
// touching the archive's tables; `hetCompressed` tells whether the HET is
// stored compressed.
bool LoadStoredExtendedTables(VellioArchive* archive, const ArchiveHeader& h, std::unique_ptr<HetTable>* het,
                              std::unique_ptr<BetTable>* bet, bool* hetCompressed);

// The size of the archive's data file counted from its header, -1 when it
// cannot be asked.
int64_t ArchiveDataSize(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex
