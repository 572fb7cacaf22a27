/*
 * Makes new, empty archives, either in a file created here or in one the caller has already
 * opened. VFileCreateArchive and VFileCreateArchiveEx differ in how they make and open the file;
 * both then hand it to VFileCreateArchiveInFile. That function fills in the archive object,
 * registers it, takes the write session lock, writes the optional user data header and the archive
 * header, and saves a backup. Only then does it install the close hook and set up empty tables, so
 * the order of its steps matters.
 */
#include "archive/create/archive_create.h"

#include "archive/backup/write_cache_backup.h"
#include "archive/backup/write_session_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_header.h"
#include "archive/table/le_bytes.h"
#include "archive/table/table_loader.h"
#include "archive/table/table_writer.h"
#include "archive/write/header_writer.h"
#include "archive/write/space_allocator.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint32_t kUnparameterisedSectorSize = 4096;
constexpr uint64_t kHeaderAlignment = 512;
constexpr uint32_t kMinimumUserDataChunk = 512;

// Exact multiples stay as they are: 512 gives 512, while 513 gives 1024.
uint64_t RoundUp512(uint64_t n) { return (n + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment; }

// Sends an open request through the chosen I/O stack. On failure the file object is destroyed here
// and the result is null; on success the caller owns the handle and must free it.
HVFILE OpenPlain(const char* path, uint32_t coreFlags, uint32_t stackFlags) {
    ArchiveFile* file = CreateArchiveFile(path, nullptr, nullptr, 0);
    file->stack = GetIOStack(stackFlags);
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = path;
    request.openFlags = coreFlags;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    return MakeFileHandle(file);
}

}  // namespace

// Places the archive header behind the user data, at a multiple of 512, and writes the leading
// header that points to it. The size checks come before any field of the archive changes.
bool WriteUserDataHeader(VellioArchive* archive, uint32_t size) {
    const uint64_t k = archive->createChunkSize > 0 ? static_cast<uint64_t>(archive->createChunkSize) : 0;
    if (size > 0 && k > 0 && k < kMinimumUserDataChunk) {
        return false;
    }
    uint64_t dataSize = size;
    uint64_t p = RoundUp512(dataSize + kUserDataHeaderBytes);
    if (k > 0 && k < p) {
        // When the space before the archive header spans more than one chunk, 16 bytes are added
        // for each chunk begun. With p = 2048 and k = 1024, d is 1, so 32 bytes are added to the
        // data size and to the sum that p is rounded from.
        const uint64_t d = (p - 1) / k;
        p = RoundUp512(dataSize + kUserDataHeaderBytes + 16 * (d + 1));
        dataSize += 16 * (d + 1);
    }
    // Both values are stored in 32-bit fields of the header below, so larger ones are refused
    // rather than cut.
    if (p > 0xFFFFFFFFull || dataSize > 0xFFFFFFFFull) {
        return false;
    }
    archive->userDataOffset = kUserDataHeaderBytes;
    archive->userDataSize = static_cast<uint32_t>(dataSize);
    archive->headerOffset = p;
    // Counted from the start of the file, so it includes the user data area.
    archive->archiveEnd = p + archive->HeaderSize();
    uint8_t bytes[kUserDataHeaderBytes];
    Le::Put32(bytes, kUserDataMagic);
    Le::Put32(bytes + 4, static_cast<uint32_t>(dataSize));
    Le::Put32(bytes + 8, static_cast<uint32_t>(p));
    IORequest request;
    request.code = IO_WRITE;
    request.buffer = bytes;
    request.offset = 0;
    request.length = sizeof bytes;
    return InvokeIO(archive->DataFile(), &request);
}

HVFILE CreateNewArchiveFile(const char* path, uint32_t flags) {
    // Bit 0 leaves out OPEN_CREATE_NEW, and 0x20 adds the serialising stack. VFileCreateArchive
    // passes 0x20 alone, so its files are opened with OPEN_CREATE_NEW.
    const uint32_t core = (flags & 1) ? File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_CREATE_ALWAYS
                                      : File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ |
                                            File::OPEN_CREATE_ALWAYS | File::OPEN_CREATE_NEW;
    return OpenPlain(path, core, IO_STACK_PLAIN | ((flags & 0x20) ? IO_STACK_SERIALIZE : 0u));
}

bool CreateOrPreallocateFile(const char* path, uint32_t diskOpenFlags, PreallocationRecord* record) {
    bool made = false;
    if (diskOpenFlags & (File::OPEN_PREALLOCATE_FAST | File::OPEN_PREALLOCATE_SLOW)) {
        File::PreallocateRequest request;
        File::InitPreallocateRequest(&request);
        // Words 0 and 1 are the low and high halves of the size: 0 and 1 give 4294967296. A high
        // half of 0x80000000 or more turns the size negative, and the check below refuses it.
        request.size = static_cast<int64_t>(static_cast<uint64_t>(record->words[0]) |
                                            static_cast<uint64_t>(record->words[1]) << 32);
        request.blockSize = record->words[5];
        request.flag = static_cast<uint8_t>(record->words[6]);
        made = request.size >= 0 && File::Preallocate(path, diskOpenFlags, &request);
    } else {
        File::FileHandle* handle = nullptr;
        made = File::Open(path, diskOpenFlags, &handle);
        if (made) {
            File::Close(handle);
        }
    }
    // Reports the outcome in the caller's record as well, whichever way the file was made.
    record->words[2] = made ? 2 : 1;
    return made;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex::Vellio;

void VFileInitCreateParams(CreateParams* params) { *params = CreateParams(); }

// Keeps diskOpenFlags and resets the rest, so the caller must set that field before calling; it is
// read first.
void VFileInitCreateArchiveRecord(CreateArchiveRecord* record) {
    const uint32_t disk = record->diskOpenFlags;
    *record = CreateArchiveRecord();
    record->diskOpenFlags = disk;
}

void InitPreallocationRecord(PreallocationRecord* record) { *record = PreallocationRecord(); }

bool VFileCreateArchiveInFile(HVFILE file, const char* name, int32_t priority, int32_t userDataSize, HVARCHIVE* out,
                              const CreateParams* params) {
    // Cleared before anything can fail and set only at the very end, so a caller that passes `out`
    // sees 0 after any failure.
    if (out != nullptr) {
        *out = 0;
    }
    if (file == nullptr || file->file == nullptr || out == nullptr || userDataSize < 0) {
        return false;
    }
    VellioArchive* archive = NewArchiveObject(priority);
    archive->openFlags = ARCHIVE_OPEN_WRITE;
    archive->name = name != nullptr ? std::string(name).substr(0, kArchiveNameBytes - 1) : std::string();
    // The archive gets its own handle on the same file. The caller keeps the one it passed in and
    // still has to free it, as both callers below do whatever the result.
    archive->file = MakeFileHandle(file->file);
    CreateParams p;
    if (params != nullptr) {
        p = *params;
    } else {
        p.sectorSize = kUnparameterisedSectorSize;
    }
    // An explicit sector size of 0 means 4096, the same as passing no parameters.
    archive->sectorSize = p.sectorSize == 0 ? kUnparameterisedSectorSize : p.sectorSize;
    archive->createWord = p.createWord;
    archive->compressTables = p.compressTables;
    archive->wantV3 = p.wantV3;
    archive->createChunkSize = p.chunkSize;
    archive->setFileSize = p.setFileSize;
    archive->minimumFileSize = p.minimumFileSize;
    // A chunk size needs the version 3 header, which has a field for it at byte 108, so a positive
    // one selects version 3 even without wantV3.
    const uint16_t version = (p.wantV3 || p.chunkSize > 0) ? 3 : 1;
    Le::Put32(archive->header, kArchiveMagic);
    Le::Put32(archive->header + 4, HeaderSizeForVersion(version));
    Le::Put16(archive->header + 12, version);
    if (version == 3 && p.chunkSize > 0) {
        Le::Put32(archive->header + 108, static_cast<uint32_t>(p.chunkSize));
    }
    archive->checksumFlags = 5;
    archive->compression = {2};
    // Once registered, the archive is given up through VFileCloseArchive, as the later failure
    // paths do.
    const HVARCHIVE handle = RegisterArchive(archive);
    if (handle == 0) {
        RecordArchiveError(VFILE_ERROR_OUT_OF_HANDLES, "%s - Out of Archive Handles - %s", "VFileCreateArchive",
                           name != nullptr ? name : "");
        return false;
    }
    {
        // A session that writes this file keeps it: an archive made over it
        // would take that session's bytes and its backup.
        const ArchiveFile* data = archive->DataFile();
        const char* path = data != nullptr && data->coreFile != nullptr ? data->coreFile->path : nullptr;
        // Taken before this function's first write, so a file held by another session is not
        // changed here. Any answer other than Held lets the creation go on.
        if (path != nullptr && TakeWriteSessionLock(path, &archive->sessionLock) == SessionLock::Held) {
            FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                        "VFileCreateArchive - VFILE_ERROR_SHARING_VIOLATION - %s is being written by another session",
                        path);
            VFileCloseArchive(handle);
            return false;
        }
    }
    const uint32_t headerSize = archive->HeaderSize();
    if (userDataSize > 0) {
        if (!WriteUserDataHeader(archive, static_cast<uint32_t>(userDataSize))) {
            VFileCloseArchive(handle);
            return false;
        }
        // Set only after the user data header has gone to offset 0, the true start of the file.
        archive->DataFile()->baseOffset = archive->headerOffset;
    } else {
        archive->archiveEnd = headerSize;
    }
    // Positions count from the header: the tables follow it until files come.
    ResetTablePositions(archive);
    if (!WriteArchiveHeader(archive)) {
        VFileCloseArchive(handle);
        return false;
    }
    {
        // Created inside an existing file, the archive replaces what stood
        // there; an interrupted first close rolls back to the empty archive.
        // A backup left by an earlier archive at this path belongs to bytes
        // that are gone; it must not outlive them.
        std::lock_guard<Valdrex::Lock::RMutex> lock(archive->mutex);
        const ArchiveFile* data = archive->DataFile();
        if (data != nullptr && data->coreFile != nullptr && data->coreFile->path != nullptr) {
            DeleteWriteCacheBackup(data->coreFile->path);
        }
        SaveWriteCacheBackup(archive);
    }
    // Installed after the header and the backup are written, so the closes on the failure paths
    // above run before this hook is set.
    archive->closeHook = WriteArchiveChanges;
    archive->listfileNames = std::make_unique<std::vector<std::string>>();
    // An archive without files has no names to miss, so the empty list counts as complete.
    archive->nameListComplete = 1;
    archive->nameListUsers = 1;
    archive->patchMetadataLoaded = 0;
    ResetTables(archive, 0x10000);
    // headerSize is relative to the archive header, whereas archiveEnd also counts the user data
    // in front of it.
    ComputeAppendPosition(archive, headerSize);
    *out = handle;
    return true;
}

bool VFileCreateArchive(const char* path, int32_t priority, int32_t userDataSize, HVARCHIVE* out,
                        const CreateParams* params) {
    if (out != nullptr) {
        *out = 0;
    }
    // Serialised: writers of different files share the data file's handle.
    HVFILE file = path != nullptr ? CreateNewArchiveFile(path, 0x20) : nullptr;
    // A null path ends here too, since no file is opened for it.
    if (file == nullptr) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETERS, "VFileCreateArchive - VFILE_ERROR_INVALID_PARAMETERS - %s",
                    path != nullptr ? path : "");
        return false;
    }
    const bool ok = VFileCreateArchiveInFile(file, path, priority, userDataSize, out, params);
    FreeFileHandle(file);
    if (!ok) {
        // Recorded after whatever VFileCreateArchiveInFile reported itself, so a sharing violation
        // is followed by this more general error.
        FailArchive(VFILE_ERROR_INVALID_PARAMETERS, "VFileCreateArchive - VFILE_ERROR_INVALID_PARAMETERS - %s", path);
        // Comes after FreeFileHandle, so this function's own handle is released before the path is
        // deleted.
        Valdrex::File::Delete(path);
    }
    return ok;
}

bool VFileCreateArchiveEx(const char* path, HVARCHIVE* out, CreateArchiveRecord* record) {
    if (out != nullptr) {
        *out = 0;
    }
    // Sets the thread's error code, records the path and answers false, so that each failure can
    // simply return its result. It accepts a null path, which is one of the cases it reports.
    auto fail = [&]() {
        SetThreadErrorCode(VFILE_ERROR_CREATE_FROM_PARAMETERS);
        const std::string text = std::string("VFileCreateArchive - ") + (path != nullptr ? path : "");
        Valdrex::RecordError(VFILE_ERROR_CREATE_FROM_PARAMETERS, text.c_str(), 1);
        return false;
    };
    if (path == nullptr || path[0] == 0 || record == nullptr) {
        return fail();
    }
    const uint32_t flags = record->diskOpenFlags | 0x407;
    // Only makes the file and, if the flags ask for it, reserves its space; no handle stays open.
    // The outcome is also left in the caller's preallocation record.
    if (!CreateOrPreallocateFile(path, flags, &record->preallocation)) {
        return fail();
    }
    // The file is made (and maybe preallocated): opened again as it stands,
    // for the creation flags would truncate it or refuse it now it exists.
    using namespace Valdrex::File;
    const uint32_t reopen = (flags & ~static_cast<uint32_t>(OPEN_PREALLOCATE_FAST | OPEN_PREALLOCATE_SLOW | OPEN_TRUNCATE |
                                                            OPEN_CREATE_ALWAYS | OPEN_CREATE_NEW)) |
                            OPEN_EXISTING;
    HVFILE file = OpenPlain(path, reopen, IO_STACK_PLAIN);
    if (file == nullptr) {
        return fail();
    }
    const bool ok = VFileCreateArchiveInFile(file, path, record->priority, record->userDataSize, out, &record->params);
    FreeFileHandle(file);
    // fail() always answers false, so it changes nothing in the result and runs only when the
    // creation failed.
    return ok || fail();
}
