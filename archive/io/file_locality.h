// Whether byte ranges of streamed files are present on disk yet, asked
// through the range-locality interface (range_locality.h): a file that is
// not streamed, or any file while streaming is not running, is local.
// Archive positions are turned into positions of the core file under the
// archive by adding the base offsets (and, for an archive stored whole
// inside another, the inner archive's position) on the way down.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Vellio {

// True when streaming is not active, the core file has no streaming
// storage or the length is 0; else whether the whole range is present.
bool IsFileRangeLocal(File::FileHandle* coreFile, uint64_t position, uint64_t length);

// The core file of the plain-file layer under the file (through the
// archives it lies in), or null.
File::FileHandle* UnderlyingCoreFile(const ArchiveFile* file);
// `offset` of the file's own positions as a position of its core file.
uint64_t PhysicalOffset(const ArchiveFile* file, uint64_t offset);

// Whether `length` bytes at `position` of the archive's data file (counted
// from its header) are local.
bool IsArchiveRangeLocal(const ArchiveFile* dataFile, uint64_t position, uint64_t length);

}  // namespace Vellio
}  // namespace Valdrex

Valdrex::File::FileHandle* VFileGetUnderlyingFile(HVFILE file);
// True for an empty handle; for a delta file (unless `raw`), whether its
// stored bytes and those of each base along its chain are local (asked
// through the range-locality interface; without an answer from it, as for
// any other file); for a file stored in a streamed archive, whether its
// stored bytes (chunk MD5s included) are local; for a streamed plain file,
// whether the whole file is.
bool IsArchiveFileRangeLocal(HVFILE file, bool raw);
