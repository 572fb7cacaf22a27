// Opening files through the file-level API: a name is looked up
// (file_lookup.h) and opened as an HVFILE from the archive that holds it or
// from disk, and an archive's user-data block is opened as a file.
//
// Results of VFileOpenFileEx: 0 failed, 1 opened from an archive, 2 opened
// from disk. Failures set the last error: 2 not found (also a deletion
// marker or an MD5 or stored size that differs), 1006 an entry whose
// stored size differs from its file size without any storage flag, 104 the
// file could not be opened.
//
// Open flags beyond the lookup flags:
//   0x4    disk: read-write, created when missing, positioned at the end
//   0x20   serialise every operation of the file
//   0x40   disk: no file-system cache
//   0x80   disk: verify writes by reading them back
//   0x200  archive: open for in-place writing
//   0x400  archive: no checksum layer
//   0x8000 disk: an existing file read-write
//
// An in-place write (0x200) overwrites the file's stored bytes where they
// stand. The write-cache backup holds only the header and the tail of
// tables and special files, so nothing brings those bytes back: a session
// that dies or is discarded during or after such a write leaves the file
// with old and new bytes mixed under its old entry, and nothing in the
// format tells (a whole file, or sectors whose lengths still match, load
// with no error). Every other file of the archive rolls back as after any
// interrupted change. Rewrite in place only what can be written whole
// again.
//
// The first change of an archive (an in-place open here, as a create, a
// delete or a file time) prepares it for writing: the session takes the
// archive file's lock and makes the write-cache backup, then zeroes the
// header's magic until its close. When another session writes the archive
// the preparation fails with 32 (VFILE_ERROR_SHARING_VIOLATION); when the
// backup cannot be made (a stale backup or a folder at its path, a folder
// that cannot be written, a tail past 4 GiB) it fails with 82
// (VFILE_ERROR_NO_WRITE_CACHE_BACKUP) and the archive stays as it is,
// unless the archive was opened with 0x40000 (ARCHIVE_WRITE_WITHOUT_BACKUP):
// then the session goes on without a backup, and one that ends before its
// close leaves an archive that no longer opens.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum FileApiFlags : uint32_t {
    FILE_API_DISK_WRITE = 0x4,
    FILE_API_SERIALIZE = 0x20,
    FILE_API_NO_CACHE = 0x40,
    FILE_API_READ_BACK = 0x80,
    FILE_API_IN_PLACE = 0x200,
    FILE_API_NO_CHECKSUM = 0x400,
    FILE_API_DISK_READ_WRITE = 0x8000,
};

// Opens a disk file on a plain stack with the file API's open flags;
// null on failure.
HVFILE OpenDiskFile(const char* path, uint32_t openFlags);
// Opens a disk file on the plain stack with a core open mode.
HVFILE OpenPlainFile(const char* path, uint32_t coreMode);
// Opens a disk file on the stack `stackFlags` make, with a core open mode;
// a non-zero `createMode` makes the file (see IORequest::createMode), a
// `descriptor` of 0 or more is the file already opened, which the handle
// takes (closed on failure). `openFlags` are the file API's flags the
// handle keeps. Null on failure.
HVFILE OpenDiskFileOnStack(const char* path, uint32_t coreMode, uint32_t createMode, uint32_t stackFlags,
                           uint32_t openFlags, int descriptor = -1);
// Opens the block of `archive` (the archive whose tables hold it) as a
// file; `owner` is the handle searched (a view's). Null on failure.
HVFILE OpenArchivedFile(VellioArchive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex,
                        uint32_t openFlags, HVARCHIVE owner);

// The hook through which the writing code prepares an archive for in-place
// writing (open flag 0x200); without one such opens fail.
using PrepareForWritingHook = bool (*)(VellioArchive* archive);
void SetPrepareForWritingHook(PrepareForWritingHook hook);

}  // namespace Vellio
}  // namespace Valdrex

// `blockIndex` is accepted and ignored (the lookup always starts afresh).
int VFileOpenFileEx(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, HVFILE* out,
                    const uint32_t* blockIndex, int64_t expectedStoredSize);
int VFileOpenFile(HVARCHIVE archive, const char* name, uint32_t flags, HVFILE* out);
// On archive 0 with the default disk-probe flags.
int VFileOpenFileOnDisk(const char* name, HVFILE* out);
int VFileOpenFileOnDiskMD5(const char* name, const uint8_t* md5, HVFILE* out);
// The same name again: in its owner archive (or its archive) with flags
// 0x10, or from disk with flags 9.
int VFileReopenFileByName(HVFILE file, HVFILE* out);
// For a directory archive or a view, "(user data)" in it; else the block
// announced by the user-data header. Not found: 2; no position or size: 104.
bool VFileOpenArchiveUserData(HVARCHIVE archive, HVFILE* out);
