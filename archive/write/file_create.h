// Creating and writing files through the file-level API: a new entry in a
// writable archive (written by the writer handlers of archive/write/, its
// data placed in the archive's space) or a new file on disk
// (disk_file_create.h), and the calls that write, size, flush and stamp an
// open file.
//
// Flags of VFileCreateFile: the block flags of the new entry (0x100 PKWARE,
// 0x200 compressed, 0x10000 encrypted, 0x20000 adjusted key, 0x100000
// patch, 0x1000000 single unit, 0x4000000 sector checksums) with these
// request bits, taken out before the entry is made:
//   0x1                 replace an entry of that name (on disk: truncate)
//   0x2                 create on disk (also with archive 0)
//   0x4, 0x20, 0x400    open flags of the new file (0x20 serialise, 0x400
//                       no checksum layer); 0x4 is always added
//
// Thread safety: creation holds the archive's lock; writing a file takes
// only the archive's space mutex (held by a new sectored file from its first
// placed byte until it is finished).
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

enum CreateFileFlags : uint32_t {
    CREATE_REPLACE = 0x1,
    CREATE_ON_DISK = 0x2,
    CREATE_OPEN_FLAGS = 0x424,
};

}  // namespace Vellio
}  // namespace Valdrex

// A name with CR or LF fails at once. In an archive an existing name fails
// without 0x1 (no error code); a failure after the entry was made sets 1006.
bool VFileCreateFile(HVARCHIVE archive, const char* name, uint32_t size, uint32_t flags, HVFILE* out);
// Writes at the file's position and advances it; false without a file.
bool VFileWriteFile(HVFILE file, const void* data, uint32_t length);
// Writes at `position` through the I/O stack without moving the file's
// position; false without a file.
bool WriteFileAt(HVFILE file, const void* data, int64_t position, uint32_t length);
// An unnamed file of `size` bytes over the archive's writer stack, with the
// block flags of `flags` (request bits and 0x1, 0x2 removed, opened for
// writing), detached from the archive at once: no entry, no archive
// reference, no owner. Its writers have no archive to place bytes in, so
// every write fails; nothing reaches the archive. Failure sets 1006.
bool VFileOpenVellioCompressor(HVARCHIVE archive, uint32_t size, uint32_t flags, HVFILE* out);
// True without a file.
bool VFileSetFileSize(HVFILE file, int64_t size);
bool VFileFlushFile(HVFILE file);
// Prepares the archive for writing and stores the time in the file's entry
// and the block table; false without a file or archive.
bool VFileSetFileTime(HVFILE file, uint64_t fileTime);
uint8_t VFileSetFileTimeByte(HVFILE file, uint64_t fileTime);
// The request bits 0x424 of the word, cleared in place.
uint32_t VFileSplitFlags(uint32_t* flags);
