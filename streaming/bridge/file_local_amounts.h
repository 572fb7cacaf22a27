// How much of a whole archive file is local: its physical span (the stored
// bytes and the MD5s after them) is added to `total`, its local bytes to
// `local`; a file whose archive's core file has no partial file counts as
// all local. For a range of a named file see GetArchiveFileLocalAmounts.
#pragma once

#include "archive/io/archive_file.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// The name looked up in every open archive; false when it is in none.
bool GetFileLocalAmounts(const char* name, uint64_t* local, uint64_t* total);
// An open file, in its owning archive (a file opened from disk counts its
// own bytes); false for a handle that is not open.
bool GetOpenFileLocalAmounts(HVFILE file, uint64_t* local, uint64_t* total);

}  // namespace Streaming
}  // namespace Valdrex
