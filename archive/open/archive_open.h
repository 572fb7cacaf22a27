// Opening archives: from a path, from an open file (an archive stored in
// another archive, or a downloaded one), as a directory that stands in for
// an archive, and as a view of a sub-path of an open archive.
//
// The header scan (s_OpenArchive) reads the file in 4096-byte windows and
// looks for a header at every multiple of 512 bytes, following user-data
// headers to the header they point at (one that points at 0 ends the
// scan). A header is taken when its shape, its MD5 (version 3) and its
// table positions against the file's size hold. Open flags:
//   0x8     the header must stand at the start: no scan; a bad header is
//           repaired once
//   0x10    open for writing
//   0x20    take the last archive of the file: scanning goes on behind
//           each one found
//   0x400   extended (HET/BET) tables in memory
//   0x800   read the tables during the open
//   0x4000  do not set the file's size after writing changes
//   0x8000  passed on to the core file open (its flag 8)
//   0x20000 streamed: every range read while opening must be local;
//           cleared once the open succeeds
//   0x40000 write even when no write-cache backup can be made (file_open.h)
//
// A write-cache backup left by an interrupted change is restored before the
// header is read, unless the session that made it still runs (it holds the
// archive file's lock, write_session_lock.h): then nothing is restored, an
// open for writing is refused and an open for reading finds what is there.
//
// Failures set the last error: 2 not found, 2012 the file exists but does
// not open, 2201 no free handle, 108 no valid header, 2100 not local or a
// failed download, 2200 the tables do not load, 161 a view's sub-path that
// would leave its directory archive's folder, 32 another session writes the
// archive (an open for writing, or one that finds its header half written).
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum ArchiveScanFlags : uint32_t {
    ARCHIVE_NO_SCAN = 0x8,
    ARCHIVE_LAST_IN_FILE = 0x20,
    ARCHIVE_LOAD_TABLES = 0x800,
    ARCHIVE_NO_SET_SIZE = 0x4000,
    ARCHIVE_CORE_SHARE_WRITE = 0x8000,
};

constexpr uint32_t kHeaderScanWindow = 4096;
constexpr uint32_t kHeaderScanStep = 512;

// The scan and validation on an archive object that has its file.
bool s_OpenArchive(VellioArchive* archive, uint32_t openFlags, HVARCHIVE* out);

// Repair of a damaged header section through the streaming storage.
bool HandleVLQHeaderV3Error(VellioArchive* archive, uint8_t* window, uint32_t headerAt, uint64_t windowPosition,
                            uint32_t count);
bool RepairArchiveHeader(VellioArchive* archive, uint64_t position, uint32_t count);

bool OpenDirectoryArchive(const char* path, int32_t priority, uint32_t openFlags, HVARCHIVE* out);

}  // namespace Vellio
}  // namespace Valdrex

bool VFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, HVARCHIVE* out);
// The archive takes its own reference on the file; the caller keeps and
// closes its handle.
bool VFileOpenArchiveFromFile(HVFILE file, const char* name, int32_t priority, uint32_t openFlags, HVARCHIVE* out);
bool VFileOpenArchiveView(HVARCHIVE parent, const char* subPath, int32_t priority, HVARCHIVE* out);
// The open archive with that name and view prefix (null = ""), both
// compared without regard to case, else 0.
HVARCHIVE FindOpenArchive(const char* name, const char* prefix);
// Whether the tables load, every hash entry names a block, the stored
// ranges of the blocks (with their chunk MD5s) lie inside the archive
// without overlapping, and the name list can be acquired.
bool VFileCheckArchiveLayout(HVARCHIVE archive);
