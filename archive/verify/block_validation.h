// Attaching MD5 block validation under a file F of an archive whose MD5
// chunk size is positive: a validation file V on the MD5 block stack
// (md5_block_layer.h) becomes the source of F's I/O handler, and V's own
// base handler reaches the archive's data file at F's offset, so that all
// of F's stored bytes are checked chunk by chunk on their way up.
//
//   F's handler -> V (MD5BlockLayer) -> V's handler -> archive data file
//
// V lives as long as F's handler holds it.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// False (and nothing changed) when V cannot be opened. A file without a
// handler yet gets a base handler over the data file; then `out`, when
// given, reports F.
bool AttachBlockValidation(ArchiveFile* file, uint32_t chunkSize, uint32_t openFlags, ArchiveFile** out);

// The validation file under F's handler, or null.
ArchiveFile* BlockValidationOf(const ArchiveFile* file);

}  // namespace Vellio
}  // namespace Valdrex
