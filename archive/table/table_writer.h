// Writing an archive's changes back (WriteArchiveChanges, the close hook of
// an archive opened for writing or created): the block table is compacted,
// "(listfile)" and "(attributes)" are written as files, the hash table is
// rebuilt to fit, and HET and BET (version 2 and above), the hash table,
// the block table and, when a position needs more than 32 bits, the
// extended block table are laid out back to back at the append position;
// then the header. Each table's stored bytes get their MD5 in the header;
// HET and BET are followed by one MD5 per started chunk when the archive
// has an MD5 chunk size.
//
// Compaction keeps every block that exists or still holds stored bytes;
// hash entries of blocks that moved get the new index, and entries of
// removed blocks are marked deleted, so no name is left pointing at another
// file's data.
//
// Writing stops at the first failing step with a line on standard error;
// the result is false and the archive's state stays as far as it got.
//
// Thread safety: runs under the archive's lock (from the release of its
// last reference).
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

bool WriteArchiveChanges(VellioArchive* archive);

bool WriteHETTable(VellioArchive* archive);
bool WriteBETTable(VellioArchive* archive);
bool WriteHashTable(VellioArchive* archive);
bool WriteBlockTable(VellioArchive* archive, bool* needsExtended, bool append);
bool WriteExtendedBlockTable(VellioArchive* archive, bool append);

// Rewrites the block table (and the extended one when a position needs it)
// over the tables already stored, then flushes the archive's file. Only
// for a table of the stored entry count that fits where the stored one
// stands: no header field changes.
bool WriteArchiveBlockTable(VellioArchive* archive);

// The header's table positions back to the archive's end (counted from the
// header, low 32 bits; the high words and the extended table none) and the
// archive size to the end: the tables of an archive with no files.
void ResetTablePositions(VellioArchive* archive);

// Compacts the block table (see above); answers the new block count.
uint32_t CompactBlockTable(VellioArchive* archive);
// The hash table size for `blocks` blocks: 0x10000 from 0x8000 to 0xFFFF
// blocks, else the smallest power of two >= 4 and >= 4 x blocks / 3.
uint32_t HashTableSizeFor(uint32_t blocks);

}  // namespace Vellio
}  // namespace Valdrex
