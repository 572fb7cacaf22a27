// The repair that VFileReadFile runs before each retry of a failed read (and
// the delta layer before it reads a patch base or patch again): the file's
// whole stored range is marked for fetching again through streaming, or,
// when that is not possible, the file is purged from a writable cache
// archive and the handle's record is switched to the same version (same
// MD5) in the archives after it. A file whose patch chain is incomplete is
// not repaired.
#pragma once

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// True when a retry is worth it; sets the file's repaired flag then.
bool PrepareFileRepair(HVFILE file);

// Deletes the file from its owner archive when that is a writable cache
// archive; one line to the repair log. False for any other archive.
bool PurgeCachedFile(HVFILE file);

}  // namespace Vellio
}  // namespace Valdrex
