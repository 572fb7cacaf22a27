// Turning an archive into one being changed, and the changes every writer
// of entries shares: removing an entry (its hash slot, its name, its data
// at the end) and adding a name to the name list.
//
// Preparing (once per archive, before its first change): the tables are
// loaded, the append position and the free-space map computed, the name
// list acquired (released by WriteArchiveChanges), the special files
// deleted (they are written anew at close), the header's magic zeroed on
// disk so a half-written archive no longer opens, and WriteArchiveChanges
// installed as the close hook, whose presence marks the archive prepared.
//
// Thread safety: callers hold the archive's lock.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// False for an archive that is not writable or whose tables do not load;
// true at once for a directory archive or one already prepared.
bool PrepareArchiveForWriting(VellioArchive* archive);
bool IsPreparedForWriting(const VellioArchive* archive);

// Deletes the entry of hash slot `slot`: the slot becomes -1 when the next
// slot is empty, else -2 (probe chains stay intact); the name leaves the
// name list; data that ends the archive gives its space back; the block
// loses its "exists" flag.
bool DeleteHashSlot(VellioArchive* archive, int64_t slot);
// By name (stored form); false when the name has no entry.
bool DeleteEntryByName(VellioArchive* archive, const char* name);

// Copies the name into the archive's name pool and lists it with its block.
void AddListedName(VellioArchive* archive, const char* name, uint32_t blockIndex);

}  // namespace Vellio
}  // namespace Valdrex
