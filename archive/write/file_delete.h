// Deleting files (from an archive or from disk) and placing deletion
// markers: an entry flagged 0x80000000 | 0x2000000 that ends every lookup
// of its name with "not found", hiding it in archives of lower priority.
//
// Thread safety: each deletion holds the archive's lock.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"

// 0 failed, 1 deleted from an archive, 2 deleted from disk. With archive 0
// the flags must have 0x8 and not 0x2; with an archive 0x2 is refused
// (last error 87). Not found or a marker: 2; a failed deletion: 104.
int VFileDeleteFile(HVARCHIVE archive, const char* name, uint32_t flags);
// Only for archives backed by a file.
bool VFileCreateDeleteMarker(HVARCHIVE archive, const char* name);
