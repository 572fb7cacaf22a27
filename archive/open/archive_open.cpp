/*
 * Finds an archive header in a file, checks it and binds an archive object to it; a directory, or
 * a subpath of an open archive, can be opened in the same way. VFileOpenArchive resolves the path,
 * puts back an interrupted change, opens the file and passes it to VFileOpenArchiveFromFile, which
 * registers the object, takes the reader lock and runs s_OpenArchive. That function moves a
 * candidate position through the file, has CheckHeader judge it and lets Accept store the winner.
 * A view copies its parent's header fields and relies on the parent for its tables. The open
 * reference is taken last, so a failed opening only drops the registered object.
 */
#include "archive/open/archive_open.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/api/safe_name.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/backup/write_session_lock.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/file_locality.h"
#include "archive/io/file_repair.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "archive/io/range_locality.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_snapshot.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "archive/table/table_loader.h"
#include "archive/write/space_allocator.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/string/string.h"
#include "core/string/string_compare.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

// A read may hold a sector in memory, so sectors are at most 16 MiB (as
// the archive tool writes them), whatever a header claims.
constexpr uint16_t kMaxSectorShift = 15;
// The MD5 block layer holds up to two chunks of a file per read.
constexpr uint32_t kMaxMd5ChunkSize = 16u << 20;

// One buffered piece of the file that several candidate positions can be checked in. The buffer
// keeps its full size; after a short read only the first `length` bytes count.
struct Window {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kHeaderScanWindow);
    uint64_t position = 0;
    uint32_t length = 0;
    // False until the first read, and cleared after a repair so that the same candidate is read
    // again.
    bool valid = false;
};

// Success means that at least one byte arrived, so a short read at the end of the file is fine.
// The window takes the new position even when nothing was read; its length is then 0.
bool ReadWindow(VellioArchive* archive, Window* w, uint64_t position) {
    w->position = position;
    w->valid = true;
    uint32_t count = 0;
    ReadFileAt(archive->file, w->bytes.data(), static_cast<int64_t>(position), kHeaderScanWindow, &count);
    w->length = count;
    return count > 0;
}

// The section repair of the header: mark it missing in the streaming storage.
bool RepairSection(VellioArchive* archive, uint64_t position, uint32_t count) {
    ArchiveFile* data = archive->DataFile();
    // Only a streamed file can be given its bytes again, so for any other storage the repair is
    // logged as impossible and refused.
    File::FileHandle* core = UnderlyingCoreFile(data);
    if (core == nullptr || !IsFileStreamed(core)) {
        WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", archive->name.c_str());
        return false;
    }
    // The range is marked in the storage file, so the archive position is first turned into a
    // physical offset there.
    return MarkFileRangeMissing(core, PhysicalOffset(data, position), count);
}

// Returns false in every case, so a caller can record the error and leave in one statement.
bool NotArchive(VellioArchive* archive) {
    FailArchive(VFILE_ERROR_NOT_ARCHIVE, "OpenArchive - VFILE_ERROR_NOT_ARCHIVE - %s", archive->name.c_str());
    return false;
}

// Checks the header at `at` of the window; on success fills `out` (the
// derived header) and `raw` (the 208 bytes as they stand).
bool CheckHeader(VellioArchive* archive, Window* w, uint32_t at, uint64_t fileSize, uint32_t openFlags,
                 ArchiveHeader* out, uint8_t* raw) {
    // Near the end of the file fewer than 208 bytes may be left. Clearing first makes the rest
    // zero instead of bytes from the candidate checked before. The caller guarantees that `at` is
    // inside the window.
    std::memset(raw, 0, kArchiveHeaderBytes);
    std::memcpy(raw, w->bytes.data() + at, std::min<std::size_t>(kArchiveHeaderBytes, w->length - at));
    ArchiveHeader h = ReadArchiveHeader(raw);
    // No error is recorded here, because a scan passes through many positions that hold no header.
    if (h.magic != kArchiveMagic) {
        return false;
    }
    // The error is recorded before the repair is tried, so it stays in the records even when the
    // repair succeeds. The order of the conditions below matters too: the repair runs only when
    // repairs are enabled and the opening is not a streamed one.
    if (h.formatVersion >= 3 && h.headerSize >= kHeaderSizeV3 && !HeaderMD5Matches(raw)) {
        RecordArchiveError(VFILE_ERROR_NOT_ARCHIVE, "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                           archive->name.c_str());
        if (IsRepairDisabled() || (openFlags & ARCHIVE_STREAMED) ||
            !HandleVLQHeaderV3Error(archive, w->bytes.data(), at, w->position, w->length)) {
            return false;
        }
        // The repair read new bytes into the window itself, so the copy and the parsed fields made
        // before it are stale.
        std::memset(raw, 0, kArchiveHeaderBytes);
        std::memcpy(raw, w->bytes.data() + at, std::min<std::size_t>(kArchiveHeaderBytes, w->length - at));
        h = ReadArchiveHeader(raw);
    }
    if (!IsAcceptedHeaderShape(h)) {
        return false;
    }
    // Only the low five bits of the shift count: a stored 35 acts as 3 and gives 512 << 3 = 4096
    // bytes. The largest accepted shift, 15, gives 16777216 bytes.
    if ((h.sectorShift & 31) > kMaxSectorShift) {
        RecordArchiveError(VFILE_ERROR_NOT_ARCHIVE, "%s - sector size 512 << %u above the %u-byte limit - %s",
                           "s_OpenArchive", static_cast<unsigned>(h.sectorShift & 31), 512u << kMaxSectorShift,
                           archive->name.c_str());
        return false;
    }
    // Checked for version 3 alone: in a shorter header these bytes belong to whatever follows it,
    // and DeriveHeader sets their chunk size to 0.
    if (h.formatVersion >= 3 && h.md5ChunkSize > kMaxMd5ChunkSize) {
        RecordArchiveError(VFILE_ERROR_NOT_ARCHIVE, "%s - MD5 chunk size %u above the %u-byte limit - %s",
                           "s_OpenArchive", h.md5ChunkSize, kMaxMd5ChunkSize, archive->name.c_str());
        return false;
    }
    // Has to come before HeaderFitsFile, which judges the derived positions and sizes, not the
    // stored ones.
    DeriveHeader(&h);
    const uint64_t candidate = w->position + at;
    // Table positions count from the header, so they are held against the bytes from the candidate
    // to the end of the file. Testing the candidate first keeps the unsigned subtraction from
    // wrapping.
    if (candidate > fileSize || !HeaderFitsFile(h, fileSize - candidate)) {
        return false;
    }
    *out = h;
    return true;
}

// Stores the derived form of the header, not the bytes as they stand in the file. The raw bytes
// are copied first because they bring the MD5 fields, which WriteArchiveHeaderFields does not
// touch.
void Accept(VellioArchive* archive, const ArchiveHeader& h, const uint8_t* raw, uint64_t headerOffset) {
    std::memcpy(archive->header, raw, kArchiveHeaderBytes);
    if (h.formatVersion < 3) {
        // Past a short header stand other bytes of the file.
        std::memset(archive->header + kHeaderSizeV1, 0, kArchiveHeaderBytes - kHeaderSizeV1);
    }
    // Must follow the clearing above, which would otherwise wipe the derived sizes that lie behind
    // byte 44.
    WriteArchiveHeaderFields(h, archive->header);
    archive->headerOffset = headerOffset;
    // An absolute file position, one past the last byte: a header at 512 with an archive size of
    // 4096 ends at 4608.
    archive->archiveEnd = headerOffset + h.archiveSize;
    archive->sectorSize = 512u << (h.sectorShift & 31);
}

}  // namespace

// Marks the whole window as missing in the storage, then reads it again up to three times until
// the header's MD5 matches. The caller's window is overwritten by each try, so on success it holds
// the good header, and on failure whatever the last read left.
bool HandleVLQHeaderV3Error(VellioArchive* archive, uint8_t* window, uint32_t headerAt, uint64_t windowPosition,
                            uint32_t count) {
    const char* path = archive->name.c_str();
    const long long position = static_cast<long long>(windowPosition);
    WriteRepairLog("Detected Vellio v3 header error: file = %s, offset = %lld, length = %d\n", path, position,
                   static_cast<int>(count));
    // Without room for a full header no MD5 could be compared, so nothing is marked then.
    if (count < kArchiveHeaderBytes || !RepairSection(archive, windowPosition, count)) {
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t got = 0;
        ReadFileAt(archive->file, window, static_cast<int64_t>(windowPosition), count, &got);
        // A read that stops before the end of the header uses up one of the three tries without a
        // log line.
        if (got < headerAt + kArchiveHeaderBytes) {
            continue;
        }
        const ArchiveHeader h = ReadArchiveHeader(window + headerAt);
        if (h.formatVersion < 2 || h.headerSize < kHeaderSizeV3) {
            continue;
        }
        if (HeaderMD5Matches(window + headerAt)) {
            WriteRepairLog("Successfully re-read and verify the bad vlq header: file = %s, offset = %lld, length = %d\n",
                           path, position, static_cast<int>(count));
            return true;
        }
        RecordArchiveError(VFILE_ERROR_FILE_INVALID,
                           "%s - Failed to re-read and verify the bad vlq header: file = %s, offset = %lld, length = %d",
                           "HandleVLQHeaderV3Error", path, position, static_cast<int>(count));
        WriteRepairLog("Failed to re-read and verify the bad vlq header: file = %s, offset = %lld, length = %d\n", path,
                       position, static_cast<int>(count));
    }
    return false;
}

// Only marks the range; it neither reads nor checks anything. True means that reading again is
// worthwhile, and the caller does so by dropping its window. Fewer than 32 bytes, the smallest
// header, are refused.
bool RepairArchiveHeader(VellioArchive* archive, uint64_t position, uint32_t count) {
    WriteRepairLog("Detected Vellio header error: file = %s, offset = %lld, length = %d\n", archive->name.c_str(),
                   static_cast<long long>(position), static_cast<int>(count));
    return count >= kHeaderSizeV0 && RepairSection(archive, position, count);
}

bool s_OpenArchive(VellioArchive* archive, uint32_t openFlags, HVARCHIVE* out) {
    ArchiveFile* data = archive->DataFile();
    if (data == nullptr) {
        return NotArchive(archive);
    }
    // The scan counts positions from the start of the file. The base moves to the header only once
    // one has been accepted.
    data->baseOffset = 0;
    const int64_t size = VFileGetFileSize(archive->file);
    // An unknown or negative size becomes 0, which ends the scan at its first length test.
    const uint64_t fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    const bool streamed = (openFlags & ARCHIVE_STREAMED) != 0;
    Window w;
    uint64_t candidate = 0;
    bool repaired = false;
    // With ARCHIVE_LAST_IN_FILE these keep the latest accepted header while the scan goes on to
    // look for a later one.
    bool haveEarlier = false;
    uint64_t earlierOffset = 0;
    ArchiveHeader earlier;
    uint8_t earlierRaw[kArchiveHeaderBytes];
    uint64_t userDataOffset = 0;
    uint32_t userDataSize = 0;
    ArchiveHeader found;
    uint8_t raw[kArchiveHeaderBytes];
    uint64_t foundAt = 0;
    for (;;) {
        // The window serves a candidate when all 208 header bytes are in it, or when the file ends
        // with it and another read could bring no more. In a window of 1000 bytes at position 0,
        // candidate 792 fits (792 + 208 = 1000), while 793 needs a new window unless the file ends
        // there.
        const bool inside = w.valid && candidate >= w.position && candidate - w.position < w.length &&
                            (candidate - w.position + kArchiveHeaderBytes <= w.length ||
                             w.position + w.length >= fileSize);
        if (!inside) {
            // A streamed opening does not start a read of bytes that are not there yet: it asks
            // about the range, cut at the end of the file, and fails with a not-local error.
            if (streamed && !IsArchiveRangeLocal(data, candidate, std::min<uint64_t>(kHeaderScanWindow,
                                                                                   fileSize > candidate ? fileSize - candidate : 0))) {
                FailArchive(VFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
                return false;
            }
            // An empty read is an error of its own only when a download caused it. Otherwise the
            // length test below handles it like the end of the file.
            if (!ReadWindow(archive, &w, candidate) && ErrorChainHasSource(ERROR_SOURCE_DOWNLOAD)) {
                FailArchive(VFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", archive->name.c_str());
                return false;
            }
        }
        // 0 after a fresh read, since the window then starts at the candidate; otherwise below the
        // window's length, so the cast loses nothing.
        const uint32_t at = static_cast<uint32_t>(candidate - w.position);
        // The end of the scan. At least 44 bytes must be left, even for a version 0 header of 32
        // bytes.
        if (w.length < kHeaderSizeV1 || w.length - at < kHeaderSizeV1 || candidate + kHeaderSizeV1 > fileSize) {
            if (haveEarlier) {
                found = earlier;
                // `raw` was overwritten by the candidates checked since, so the kept bytes have to
                // come back together with the kept header.
                std::memcpy(raw, earlierRaw, sizeof raw);
                foundAt = earlierOffset;
                break;
            }
            return NotArchive(archive);
        }
        const uint8_t* p = w.bytes.data() + at;
        UserDataHeader user;
        // A user-data header redirects the search, even when scanning is off. One at 512 with a
        // header position of 1024 puts the user data at 524 and the next candidate at 1536. The
        // position is above 0 by then, so the search always moves forward.
        if (ReadUserDataHeader(p, w.length - at, &user)) {
            if (user.headerPosition == 0) {
                // It points at itself: no header follows.
                candidate = fileSize;
                continue;
            }
            userDataOffset = candidate + kUserDataHeaderBytes;
            userDataSize = user.userDataSize;
            candidate += user.headerPosition;
            continue;
        }
        ArchiveHeader h;
        if (CheckHeader(archive, &w, at, fileSize, openFlags, &h, raw)) {
            if (openFlags & ARCHIVE_LAST_IN_FILE) {
                haveEarlier = true;
                earlier = h;
                earlierOffset = candidate;
                std::memcpy(earlierRaw, raw, sizeof raw);
                const uint64_t end = candidate + h.archiveSize;
                // The search resumes behind this archive, rounded up to a scan step: with a step
                // of 512, an archive of 1300 bytes at 0 leads to 1536.
                const uint64_t next = (end + kHeaderScanStep - 1) / kHeaderScanStep * kHeaderScanStep;
                // The larger value guarantees progress: an archive size of 0 would otherwise bring
                // back the same candidate without end.
                candidate = std::max(next, candidate + kHeaderScanStep);
                continue;
            }
            found = h;
            foundAt = candidate;
            break;
        }
        if (!(openFlags & ARCHIVE_NO_SCAN)) {
            candidate += kHeaderScanStep;
            continue;
        }
        // Without scanning this candidate is the only chance, so its window may be repaired, once
        // per opening. The `repaired` flag keeps a header that stays bad from looping here.
        if (repaired || IsRepairDisabled() || streamed || !RepairArchiveHeader(archive, w.position, w.length)) {
            return NotArchive(archive);
        }
        repaired = true;
        // The candidate stays the same; dropping the window forces the next round to read it
        // again.
        w.valid = false;
    }
    if ((openFlags & ARCHIVE_OPEN_WRITE) && !HeaderWritesBack(found)) {
        // Its close would write a header of another shape over it.
        FailArchive(VFILE_ERROR_INVALID_PARAMETER,
                    "OpenArchive - VFILE_ERROR_INVALID_PARAMETER - a version %u header of %u bytes cannot be written "
                    "back - %s",
                    static_cast<unsigned>(found.formatVersion), found.headerSize, archive->name.c_str());
        return false;
    }
    // Until here the archive's header, offsets and sector size are untouched, so a refused
    // candidate leaves nothing behind in them.
    Accept(archive, found, raw, foundAt);
    {
        // What this opening read, for a later write preparation to compare.
        File::FileInfo info;
        const File::FileHandle* core = data->coreFile;
        const uint64_t size = core != nullptr && File::GetInfo(data->coreFile, &info) && info.size >= 0
                                  ? static_cast<uint64_t>(info.size)
                                  : fileSize;
        // Counts the header bytes that really are in the file, so the zeros that fill `raw` past
        // its end stay out of the snapshot. A header 100 bytes before the end gives 100.
        const uint64_t room = fileSize > foundAt ? fileSize - foundAt : 0;
        archive->opened = SnapshotOf(raw, static_cast<uint32_t>(std::min<uint64_t>(kArchiveHeaderBytes, room)), size);
    }
    archive->userDataOffset = userDataOffset;
    archive->userDataSize = userDataSize;
    if (openFlags & ARCHIVE_NO_SET_SIZE) {
        archive->setFileSize = 0;
    }
    archive->checksumFlags = 5;
    // Added only when absent, so opening the same object again makes no duplicate.
    if (std::find(archive->compression.begin(), archive->compression.end(), uint16_t{2}) == archive->compression.end()) {
        archive->compression.push_back(2);
    }
    archive->patchMetadataLoaded = 0;
    // Set before the tables are loaded, because their positions count from the header.
    data->baseOffset = archive->headerOffset;
    archive->openFlags = openFlags;
    // Without this flag the tables are left for a later InitializeTables call, such as the one in
    // VFileCheckArchiveLayout.
    if ((openFlags & ARCHIVE_LOAD_TABLES) && !InitializeTables(archive)) {
        FailArchive(VFILE_ERROR_INIT_TABLE, "OpenArchive - INIT TABLE ERROR - %s", archive->name.c_str());
        return false;
    }
    if (out != nullptr) {
        *out = archive->handle;
    }
    // The flag applies to the opening alone. Views copy these flags from their parent and would
    // inherit it.
    archive->openFlags &= ~static_cast<uint32_t>(ARCHIVE_STREAMED);
    return true;
}

namespace {

// Creates an archive object and gives it a slot, but no open reference yet. The caller either adds
// one with AddArchiveOpenRef or drops the object with ReleaseArchivePtr.
VellioArchive* NewRegistered(int32_t priority, const char* what, const char* detail, HVARCHIVE* handle) {
    // One unsigned comparison covers both ends of the range 0 to 65535: -1 turns into 0xFFFFFFFF
    // and is refused as well.
    if (static_cast<uint32_t>(priority) >= 0x10000u) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "%s - VFILE_ERROR_INVALID_PARAMETER - priority %d - %s", what, priority, detail);
        return nullptr;
    }
    VellioArchive* archive = NewArchiveObject(priority);
    uint32_t slot = 0;
    if (!ClaimArchiveSlot(GetArchiveManager(), archive, &slot)) {
        // Without a slot nothing else knows the object, so it is deleted directly instead of being
        // released.
        delete archive;
        SetThreadErrorCode(VFILE_ERROR_OUT_OF_HANDLES);
        RecordArchiveError(VFILE_ERROR_OUT_OF_HANDLES, "%s - Out of Archive Handles - %s", what, detail);
        return nullptr;
    }
    archive->openCount = 0;
    *handle = archive->handle;
    return archive;
}

std::string ToBackslashes(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace

// A directory has no header and no tables, so only the base path is set. VFileOpenArchiveView
// later recognizes such an archive by its missing file and parent.
bool OpenDirectoryArchive(const char* path, int32_t priority, uint32_t openFlags, HVARCHIVE* out) {
    if (out != nullptr) {
        *out = 0;
    }
    char full[kSettingPathBytes * 4];
    if (!File::GetFullPath(path, full, sizeof full, false)) {
        String::Copy(full, path, sizeof full);
    }
    HVARCHIVE handle = 0;
    VellioArchive* archive = NewRegistered(priority, "VFileOpenArchive", path, &handle);
    if (archive == nullptr) {
        return false;
    }
    archive->openFlags = openFlags;
    archive->basePath = ToBackslashes(full);
    // The base path ends in a backslash, so that a name can be appended directly: "C:/data"
    // becomes "C:\data\".
    if (archive->basePath.empty() || archive->basePath.back() != '\\') {
        archive->basePath += '\\';
    }
    AddArchiveOpenRef(archive, false);
    if (out != nullptr) {
        *out = handle;
    }
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

// The caller keeps its own handle and must still close it; the archive works through a second one
// made on the same file. `out` stays 0 unless the whole opening succeeds.
bool VFileOpenArchiveFromFile(HVFILE file, const char* name, int32_t priority, uint32_t openFlags, HVARCHIVE* out) {
    if (out != nullptr) {
        *out = 0;
    }
    if (file == nullptr || file->file == nullptr) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "VFileOpenArchive - VFILE_ERROR_INVALID_PARAMETER - %s",
                    name != nullptr ? name : "");
        return false;
    }
    HVARCHIVE handle = 0;
    VellioArchive* archive = NewRegistered(priority, "VFileOpenArchive", name != nullptr ? name : "", &handle);
    if (archive == nullptr) {
        return false;
    }
    archive->openFlags = openFlags;
    archive->name = std::string(name != nullptr ? name : "").substr(0, kArchiveNameBytes - 1);
    archive->file = MakeFileHandle(file->file);
    archive->searchExclusion = 0;
    archive->headerOffset = 0;
    archive->archiveEnd = 0;
    // Held from before the header is read: a session that starts from now
    // on writes nothing over what this opening may load. A file system
    // without such locks starts no session either; a file that does not
    // open by its path is no session's.
    const char* path = file->file->coreFile != nullptr ? file->file->coreFile->path : nullptr;
    int lockError = 0;
    // Only a live session refuses the opening; any other result of the lock lets it go on.
    if (path != nullptr && path[0] != '\0' &&
        TakeReaderLock(path, &archive->readerLock, &lockError) == ReaderLock::SessionLive) {
        FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                    "VFileOpenArchive - VFILE_ERROR_SHARING_VIOLATION - %s is being written by another session", path);
        ReleaseArchivePtr(archive);
        return false;
    }
    if (!s_OpenArchive(archive, openFlags, nullptr)) {
        ReleaseArchivePtr(archive);
        return false;
    }
    // From here the archive counts as open. The handle is given out only after this, so the caller
    // never gets one without an open reference.
    AddArchiveOpenRef(archive, false);
    if (out != nullptr) {
        *out = handle;
    }
    return true;
}

bool VFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, HVARCHIVE* out) {
    if (out != nullptr) {
        *out = 0;
    }
    if (path == nullptr || path[0] == 0) {
        FailArchive(VFILE_ERROR_FILE_NOT_FOUND, "VFileOpenArchive - VFILE_ERROR_FILE_NOT_FOUND - %s", "");
        return false;
    }
    std::string resolved = path;
    int32_t type = File::GetPathType(path);
    // A path that exists as given wins. Only a relative one that was not found is tried again
    // under the base path from the settings.
    if (type == File::PATH_NONE) {
        if (File::IsAbsolute(path)) {
            FailArchive(VFILE_ERROR_FILE_NOT_FOUND, "VFileOpenArchive - VFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        char joined[kSettingPathBytes * 4];
        {
            // Other threads may change the settings, so the base path is read under their mutex;
            // the joined copy is used after it is released.
            Lock::AutoLock lock(GetSettingsMutex());
            File::Join(joined, sizeof joined, GetArchiveSettings().basePath, path);
        }
        char full[sizeof joined];
        resolved = File::GetFullPath(joined, full, sizeof full, false) ? full : joined;
        // If the second lookup finds nothing either, the type stays PATH_NONE, no file is opened
        // below and the error is reported there.
        type = File::GetPathType(resolved.c_str());
    }
    if (type == File::PATH_DIRECTORY) {
        return OpenDirectoryArchive(resolved.c_str(), priority, openFlags, out);
    }
    bool liveSession = false;
    const auto refuseLiveSession = [&resolved]() {
        FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                    "VFileOpenArchive - VFILE_ERROR_SHARING_VIOLATION - %s is being written by another session",
                    resolved.c_str());
        return false;
    };
    // Has to happen before the file is opened for the archive, so that the header read later is
    // the restored one.
    if (type == File::PATH_FILE && File::IsRegularFile(WriteCacheBackupPath(resolved.c_str()).c_str())) {
        // An interrupted change left a backup: put it back through a
        // writable handle of its own. When the file cannot be written the
        // backup stays for an opening that can; the backup of a session
        // that still writes is that session's, and stays.
        if (HVFILE writable = OpenPlainFile(resolved.c_str(), 0x1007u)) {
            RestoreWriteCacheBackup(writable, &liveSession);
            VFileCloseFile(writable);
        }
    } else if (type == File::PATH_FILE && (openFlags & ARCHIVE_OPEN_WRITE)) {
        liveSession = WriteSessionIsLive(resolved.c_str());  // one without a backup
    }
    // Readers are not refused yet: the reader lock decides about them in VFileOpenArchiveFromFile.
    if (liveSession && (openFlags & ARCHIVE_OPEN_WRITE)) {
        return refuseLiveSession();
    }
    uint32_t mode = (openFlags & ARCHIVE_OPEN_WRITE) ? 0x207u : 0x1005u;
    if (openFlags & ARCHIVE_CORE_SHARE_WRITE) {
        mode |= File::OPEN_SHARE_WRITE;
    }
    const int32_t depth = ErrorDepth();
    HVFILE file = type == File::PATH_FILE ? OpenPlainFile(resolved.c_str(), mode) : nullptr;
    if (file == nullptr) {
        // Only this open's records tell a file that would not open from one
        // that is missing.
        if (ErrorChainHasRecordSince(depth, 4, ERROR_SOURCE_POSIX)) {
            FailArchive(VFILE_ERROR_OPEN_FAILED, "VFileOpenArchive - Open Failed - %s", resolved.c_str());
        } else {
            FailArchive(VFILE_ERROR_FILE_NOT_FOUND, "VFileOpenArchive - VFILE_ERROR_FILE_NOT_FOUND - %s",
                        resolved.c_str());
        }
        return false;
    }
    const bool ok = VFileOpenArchiveFromFile(file, resolved.c_str(), priority, openFlags, out);
    // Closed whether or not the opening worked, as the archive holds its own handle on the file.
    VFileCloseFile(file);
    if (!ok && VFileGetLastError() == VFILE_ERROR_NOT_ARCHIVE &&
        (liveSession || WriteSessionIsLive(resolved.c_str()))) {
        return refuseLiveSession();  // what is there is half written: say why
    }
    return ok;
}

// What is opened depends on the parent. A directory opens the archive file at that subpath; a view
// passes the request on to its own parent; an archive with a file gets a new view object whose
// base path is the prefix.
bool VFileOpenArchiveView(HVARCHIVE parentHandle, const char* subPath, int32_t priority, HVARCHIVE* out) {
    if (out != nullptr) {
        *out = 0;
    }
    VellioArchive* parent = GetArchivePtr(parentHandle, true);
    if (parent == nullptr) {
        return false;
    }
    const std::string sub = subPath != nullptr ? subPath : "";
    bool ok = false;
    // Neither a file nor a parent means a directory archive. A subpath that is not empty has to
    // pass the name check before it is joined to the directory.
    if (parent->file == nullptr && parent->parentHandle == 0) {
        if (!sub.empty() && !IsSafeRelativeName(sub.c_str())) {
            FailArchive(VFILE_ERROR_BAD_PATHNAME, "VFileOpenArchiveView - VFILE_ERROR_BAD_PATHNAME - %s", sub.c_str());
        } else {
            char joined[kSettingPathBytes * 4];
            File::Join(joined, sizeof joined, DiskFormOfName(parent->basePath.c_str()).c_str(),
                       DiskFormOfName(sub.c_str()).c_str());
            ok = VFileOpenArchive(joined, priority, parent->openFlags, out);
        }
    } else if (parent->parentHandle != 0) {
        // Views do not nest: the prefixes are joined and the parent's parent makes the view. In a
        // view of "units\", the subpath "human" asks that parent for "units\human".
        std::string joined = parent->basePath;
        if (!joined.empty() && !File::IsSeparator(joined.back())) {
            joined += '\\';
        }
        joined += sub;
        ok = VFileOpenArchiveView(parent->parentHandle, joined.c_str(), priority, out);
    } else {
        const std::string detail = parent->name + " / " + sub;
        HVARCHIVE handle = 0;
        VellioArchive* view = NewRegistered(priority, "VFileOpenArchiveView", detail.c_str(), &handle);
        if (view != nullptr) {
            view->openFlags = parent->openFlags;
            AddArchiveRef(parent);  // held for the view's life
            view->parentHandle = parent->handle;
            view->name = parent->name;
            view->file = MakeFileHandle(parent->DataFile());
            // These values are copied once, when the view is made. The tables are not copied, so
            // code that needs them goes through parentHandle.
            view->sectorSize = parent->sectorSize;
            view->headerOffset = parent->headerOffset;
            view->archiveEnd = parent->archiveEnd;
            std::memcpy(view->header, parent->header, sizeof view->header);
            std::string base = sub;
            std::replace(base.begin(), base.end(), '/', '\\');
            // The prefix is either empty, for the whole archive, or ends in a backslash: "a/b"
            // becomes "a\b\".
            if (!base.empty() && base.back() != '\\') {
                base += '\\';
            }
            view->basePath = base;
            AddArchiveOpenRef(view, false);
            if (out != nullptr) {
                *out = handle;
            }
            ok = true;
        }
    }
    ReleaseArchivePtr(parent);
    return ok;
}

// Compares both strings without regard to case and takes null as empty. The prefix has to match
// the whole base path, so a view of "units" is found only as "units\". The returned handle carries
// no reference, and another thread may close the archive before it is used.
HVARCHIVE FindOpenArchive(const char* name, const char* prefix) {
    ArchiveManager& m = GetArchiveManager();
    for (int i = 0; i < kSlotCount; ++i) {
        const HVARCHIVE h = m.slots[i].handle.load();
        if (h == 0) {
            continue;
        }
        // The archive may be closed between loading the handle and this call; its slot is then
        // passed over.
        VellioArchive* a = GetArchivePtr(h, true);
        if (a == nullptr) {
            continue;
        }
        const bool match = String::EqualsNoCaseNullSafe(a->name.c_str(), name != nullptr ? name : "") &&
                           String::EqualsNoCaseNullSafe(a->basePath.c_str(), prefix != nullptr ? prefix : "");
        ReleaseArchivePtr(a);
        if (match) {
            return h;
        }
    }
    return 0;
}

// True when the hash entries point at existing blocks, the stored files and tables lie inside the
// archive without overlapping, and the name list can be acquired. Tables are loaded first if
// needed. An archive whose header counts no hash or block entries fails.
bool VFileCheckArchiveLayout(HVARCHIVE handle) {
    ArchiveLock archive(handle);
    if (!archive || !InitializeTables(archive.get())) {
        return false;
    }
    // A view is judged by its parent's tables, so the result covers the whole archive and not just
    // the view's prefix.
    VellioArchive* tables = archive->parentHandle != 0 ? GetArchivePtr(archive->parentHandle, false) : archive.get();
    if (tables == nullptr) {
        return false;
    }
    const ArchiveHeader h = ReadArchiveHeader(tables->header);
    if (!tables->tablesReady || h.hashCount == 0 || h.blockCount == 0) {
        return false;
    }
    // An archive working from its BET may still keep its classic hash table.
    const uint32_t blocks = ArchiveBlockCount(tables);
    for (const HashEntry& e : tables->hashTable) {
        // With 10 blocks the valid indexes are 0 to 9; apart from the empty mark, any other value
        // fails.
        if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= blocks) {
            return false;
        }
    }
    // Judged by the stored ranges (with their chunk MD5s), not by block
    // order: writers fill freed gaps and threads place files in any order.
    // A block without stored bytes takes no room; the tables take theirs.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Checks one range and, as a side effect, collects it for the overlap test below. An empty
    // range must still start inside the archive but is not collected.
    const auto inside = [&](uint64_t position, uint64_t length) {
        const uint64_t start = tables->headerOffset + position;
        // The first test catches a sum that wrapped; the last one subtracts instead of adding, so
        // it cannot wrap. With the header at 512 and the end at 4608, position 4000 starts at 4512
        // and leaves room for 96 bytes, not 97.
        if (start < tables->headerOffset || start > tables->archiveEnd || length > tables->archiveEnd - start) {
            return false;
        }
        if (length != 0) {
            ranges.emplace_back(start, start + length);
        }
        return true;
    };
    for (uint32_t i = 0; i < blocks; ++i) {
        const BlockEntry e = GetBlockEntry(tables, i);
        if ((e.flags & BLOCK_FLAG_DELETE_MARKER) || e.storedSize == 0) {
            continue;
        }
        if (!inside(e.position, PhysicalSize(tables, e.storedSize))) {
            return false;
        }
    }
    // The tables go into the same list as the files, so a file that lies over a table is found
    // too.
    for (const StoredRange& table : StoredTableRanges(h)) {
        if (!inside(table.position, table.length)) {
            return false;
        }
    }
    // Sorted by start, ranges that are not empty can overlap only if some neighbours do, so one
    // pass is enough. 0 to 100 followed by 100 to 150 passes, since the end is exclusive; 0 to 100
    // followed by 90 to 120 fails.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return false;
        }
    }
    // The list is acquired only to learn whether that works, and it is released again in either
    // case.
    const bool listed = AcquireNameList(tables);
    ReleaseNameList(tables);
    return listed;
}
