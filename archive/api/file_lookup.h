// Finding a name: on disk (the disk probe) and in the open archives, in
// search order (higher priority first, then the archive opened last), as
// the file-level API's open, find and delete operations do it.
//
// Lookup results: 0 not found; 1 found in an archive (archive and block
// index); 2 found on disk by a directory archive; 3 found on disk by the
// disk probe; 4 found in an archive as a deletion marker.
//
// Lookup flags (the open flags of the file API):
//   0x1    before the archives, the name (absolute, or joined to the base
//          path) on disk
//   0x2    before the archives, the name's last component under the base path
//   0x8    no archive search
//   0x10   also archives without an open handle or excluded from searches
//   0x1000 only the archives after the given one in search order
//
// A directory archive answers only for safe relative names (safe_name.h):
// any other name is refused with 161 and never joined to its folder.
//
// Thread safety: every archive searched is held by a counted reference and
// its lock for the time of its search; the list of open archives is a
// snapshot taken once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum LookupResult : int {
    LOOKUP_NOT_FOUND = 0,
    LOOKUP_IN_ARCHIVE = 1,
    LOOKUP_DIRECTORY_ARCHIVE = 2,
    LOOKUP_ON_DISK = 3,
    LOOKUP_DELETE_MARKER = 4,
};

enum LookupFlags : uint32_t {
    LOOKUP_DISK_NAME = 0x1,
    LOOKUP_DISK_BASE_NAME = 0x2,
    LOOKUP_NO_ARCHIVES = 0x8,
    LOOKUP_ALL_ARCHIVES = 0x10,
    LOOKUP_AFTER_ARCHIVE = 0x1000,
};

constexpr std::size_t kDiskPathBytes = 1024;

// `outArchive` (may be null) receives a counted reference for results 1,
// 2 and 4 (give it back with ReleaseArchivePtr); for a view it is the view
// itself, whose tables are its parent's. `diskPath` (kDiskPathBytes, may
// be null) receives the path for results 2 and 3. `md5` all zero or null
// matches any; `expectedStoredSize` negative matches any. `outEntry` (may
// be null) receives, for result 1, the block entry as the search read it.
int GetFileBlockEntry(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags,
                      HVARCHIVE* outHandle, VellioArchive** outArchive, uint32_t* outBlock, char* diskPath,
                      int64_t expectedStoredSize, BlockEntry* outEntry = nullptr);

// The archive that holds a view's tables (the view's parent), else itself.
VellioArchive* TableOwner(VellioArchive* archive);

// The disk probe alone; true on a hit with the path in `diskPath`.
bool ProbeDisk(uint32_t flags, const char* name, char* diskPath);

// The open archives' handles, sorted descending (search order).
std::size_t SnapshotOpenArchives(HVARCHIVE* out, std::size_t capacity);

}  // namespace Vellio
}  // namespace Valdrex

// The lookup result with 4 turned into 0.
int VFileFindFile(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags,
                  Valdrex::Vellio::VellioArchive** outArchive, uint32_t* outBlock, char* diskPath,
                  int64_t expectedStoredSize);
// True only for result 1; copies the block entry. `outArchive` as above.
bool VFileGetFileBlockInfo(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags,
                           HVARCHIVE* outHandle, Valdrex::Vellio::VellioArchive** outArchive,
                           Valdrex::Vellio::BlockEntry* outEntry);
// False when name 1 is not found, true when name 2 is not; else whether
// name 1's archive ranks higher (priority, then open serial).
bool VFileCompareFileLocations(const char* name1, const char* name2);
std::size_t VFileListOpenArchives(HVARCHIVE* out, std::size_t capacity);
// The largest open handle below `archive` (below all for 0), else 0.
HVARCHIVE VFileGetNextArchive(HVARCHIVE archive);
