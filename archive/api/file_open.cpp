/*
 * Opens files inside archives and on disk and returns handles to them. VFileOpenFileEx asks
 * GetFileBlockEntry where the name lies and passes the answer to OpenArchivedFile or OpenDiskFile.
 * Both turn the open flags into a set of I/O layers and send an IO_OPEN request through the new
 * file's stack; a handle is made only after that request succeeds, and otherwise the file is
 * destroyed unopened. An archive's user data block skips the lookup when the archive has its own
 * data file, and is opened through a block entry built on the spot.
 */
#include "archive/api/file_open.h"

#include "archive/api/file_lookup.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "archive/table/archive_tables.h"
#include "archive/verify/block_validation.h"
#include "core/file/file_types.h"

#include <atomic>
#include <cstring>
#include <string>

#include "archive/write/archive_writing.h"

namespace Valdrex {
namespace Vellio {

namespace {

// Atomic, because openings on other threads may read the hook while it is being replaced. With a
// null hook, in-place openings fail.
std::atomic<PrepareForWritingHook> g_prepareForWriting{PrepareArchiveForWriting};

constexpr const char* kUserDataName = "(user data)";

bool SignatureChecksOn() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().checksumVerify != 0;
}

}  // namespace

void SetPrepareForWritingHook(PrepareForWritingHook hook) { g_prepareForWriting.store(hook); }

// coreMode tells the I/O layers how to open the path, while openFlags are the file API's own
// flags, kept on the ArchiveFile; the two must not be mixed.
HVFILE OpenDiskFileOnStack(const char* path, uint32_t coreMode, uint32_t createMode, uint32_t stackFlags,
                           uint32_t openFlags, int descriptor) {
    ArchiveFile* file = CreateArchiveFile(path, nullptr, nullptr, openFlags);
    file->stack = GetIOStack(stackFlags);
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = path;
    request.openFlags = coreMode;
    request.createMode = createMode;
    request.descriptor = descriptor;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    file->openFlags = openFlags;
    return MakeFileHandle(file);
}

HVFILE OpenPlainFile(const char* path, uint32_t coreMode) {
    return OpenDiskFileOnStack(path, coreMode, 0, IO_STACK_PLAIN, 0);
}

HVFILE OpenDiskFile(const char* path, uint32_t openFlags) {
    uint32_t mode = File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING;
    // FILE_API_DISK_WRITE replaces the mode instead of adding to it, so OPEN_EXISTING is dropped,
    // and it wins when both write flags are given. FILE_API_DISK_READ_WRITE keeps OPEN_EXISTING.
    if (openFlags & FILE_API_DISK_WRITE) {
        mode = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_APPEND;
    } else if (openFlags & FILE_API_DISK_READ_WRITE) {
        mode |= File::OPEN_WRITE | File::OPEN_SHARE_WRITE;
    }
    if (openFlags & FILE_API_NO_CACHE) {
        mode |= File::OPEN_NO_CACHE;
    }
    uint32_t stackFlags = IO_STACK_PLAIN;
    if (openFlags & FILE_API_SERIALIZE) {
        stackFlags |= IO_STACK_SERIALIZE;
    }
    if (openFlags & FILE_API_NO_CACHE) {
        stackFlags |= IO_STACK_EMPTY | IO_STACK_ALIGN;
    }
    if (openFlags & FILE_API_READ_BACK) {
        stackFlags |= IO_STACK_READ_BACK;
    }
    return OpenDiskFileOnStack(path, mode, 0, stackFlags, openFlags);
}

// The archive passed in must be the one that owns the tables, while owner is the handle the search
// matched, which for a view is the view's.
HVFILE OpenArchivedFile(VellioArchive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex,
                        uint32_t openFlags, HVARCHIVE owner) {
    uint32_t stackFlags = IO_STACK_ARCHIVE;
    if (openFlags & FILE_API_SERIALIZE) {
        stackFlags |= IO_STACK_SERIALIZE;
    }
    // The checksum layer needs all three: an entry with a signature, checks switched on and no
    // opt-out by the caller. The setting is read at opening, so changing it later leaves this
    // file's stack as it is.
    if (entry.signatureFlag && SignatureChecksOn() && !(openFlags & FILE_API_NO_CHECKSUM)) {
        stackFlags |= IO_STACK_CHECKSUM;
    }
    if (openFlags & FILE_API_IN_PLACE) {
        PrepareForWritingHook prepare = g_prepareForWriting.load();
        if (prepare == nullptr || !prepare(archive)) {
            return nullptr;
        }
        if (archive->readersMayLoad) {
            // Another opening may be loading these very bytes.
            RecordArchiveError(VFILE_ERROR_SHARING_VIOLATION,
                        "VFileOpenFile - VFILE_ERROR_SHARING_VIOLATION - %s is open elsewhere: %s is not rewritten "
                        "in place", archive->name.c_str(), name);
            return nullptr;
        }
        // For an in-place opening these archive bits add the checksum layer even where the test
        // above left it out, FILE_API_NO_CHECKSUM included.
        if (archive->checksumFlags & 0x5) {
            stackFlags |= IO_STACK_CHECKSUM;
        }
    }
    if (entry.flags & BLOCK_FLAG_PATCH_MASK) {
        stackFlags |= IO_STACK_METADATA;
    }
    ArchiveFile* file = CreateArchiveFile(name, archive, &entry, openFlags);
    file->stack = GetIOStack(stackFlags);
    file->ownerHandle = owner;
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = name;
    request.openFlags = openFlags;
    request.blockEntry = &entry;
    request.blockIndex = blockIndex;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    HVFILE handle = MakeFileHandle(file);
    // Delta files attach it when their patch information is read.
    const uint32_t chunk = archive->Md5ChunkSize();
    // A chunk size of 0 means no block validation. From here a failure must free the handle
    // instead of calling DestroyUnopenedArchiveFile, since the file is already open.
    if (chunk > 0 && !(entry.flags & BLOCK_FLAG_PATCH_MASK) &&
        !AttachBlockValidation(file, chunk, openFlags, nullptr)) {
        FreeFileHandle(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

// Returns 1 for a file in an archive, 2 for one on disk and 0 for failure, when a given out is
// left null.
int VFileOpenFileEx(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, HVFILE* out,
                    const uint32_t* /*blockIndex*/, int64_t expectedStoredSize) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (archive != 0 && GetArchivePtr(archive, false) == nullptr) {
        return 0;  // the handle lookup set 6
    }
    HVARCHIVE searched = 0;
    VellioArchive* found = nullptr;
    uint32_t block = 0xFFFFFFFFu;
    char diskPath[kDiskPathBytes];
    BlockEntry entry;
    const int r = GetFileBlockEntry(archive, name, md5, flags, &searched, &found, &block, diskPath, expectedStoredSize,
                                    &entry);
    HVFILE file = nullptr;
    int result = 0;
    uint32_t code = VFILE_ERROR_NONE;
    if (r == LOOKUP_IN_ARCHIVE) {
        VellioArchive* tables = TableOwner(found);
        // Without a transforming flag the stored bytes are the file itself, so both sizes must
        // agree: 100 bytes stored for a file of 250 are refused unless such a flag is set.
        const bool valid = tables != nullptr && (entry.flags & BLOCK_FLAG_EXISTS) &&
                           ((entry.flags & kBlockFlagsTransformed) != 0 || entry.storedSize == entry.fileSize);
        if (!valid) {
            code = VFILE_ERROR_FILE_INVALID;
        } else if ((file = OpenArchivedFile(tables, name, entry, block, flags, searched)) == nullptr) {
            code = VFILE_ERROR_FILE_IO_ERROR;
        } else {
            result = 1;
        }
    } else if (r == LOOKUP_DIRECTORY_ARCHIVE || r == LOOKUP_ON_DISK) {
        if ((file = OpenDiskFile(diskPath, flags)) == nullptr) {
            code = VFILE_ERROR_FILE_IO_ERROR;
        } else {
            result = 2;
        }
    } else {
        code = VFILE_ERROR_FILE_NOT_FOUND;
    }
    // Gives back the search's reference whether or not the opening worked. A failed release turns
    // a good opening into an I/O error, but does not replace an earlier error code.
    if (found != nullptr && !ReleaseArchivePtr(found) && code == VFILE_ERROR_NONE) {
        code = VFILE_ERROR_FILE_IO_ERROR;
        result = 0;
    }
    if (result == 0) {
        VFileSetLastError(code);
        if (name != nullptr && name[0] != 0) {
            RecordArchiveError(static_cast<int32_t>(code), "VFileOpenFileEx - %s", name);
        }
        // Non-null only when the release above failed after a good opening; that file must not
        // leak.
        VFileCloseFile(file);
        return 0;
    }
    if (out != nullptr) {
        *out = file;
    } else {
        // Without out the call only tests that the file can be opened.
        VFileCloseFile(file);
    }
    return result;
}

int VFileOpenFile(HVARCHIVE archive, const char* name, uint32_t flags, HVFILE* out) {
    return VFileOpenFileEx(archive, name, nullptr, flags, out, nullptr, -1);
}

int VFileOpenFileOnDiskMD5(const char* name, const uint8_t* md5, HVFILE* out) {
    uint32_t flags;
    {
        Lock::AutoLock lock(GetSettingsMutex());
        // Keeps just the two disk probe flags: a setting of 0x13 gives 0x3, without
        // LOOKUP_ALL_ARCHIVES. After a miss on disk the open archives are still searched.
        flags = GetArchiveSettings().defaultDiskOpenFlags & 0x3;
    }
    return VFileOpenFileEx(0, name, md5, flags, out, nullptr, -1);
}

int VFileOpenFileOnDisk(const char* name, HVFILE* out) { return VFileOpenFileOnDiskMD5(name, nullptr, out); }

int VFileReopenFileByName(HVFILE file, HVFILE* out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (file == nullptr || file->file == nullptr) {
        return 0;
    }
    const ArchiveFile* f = file->file;
    const std::string name = f->name;
    if (f->archive != nullptr) {
        const HVARCHIVE owner = f->ownerHandle != 0 ? f->ownerHandle : f->archive->handle;
        // 0x10 is LOOKUP_ALL_ARCHIVES, so an archive excluded from searches does not stop the
        // reopening.
        return VFileOpenFile(owner, name.c_str(), 0x10, out);
    }
    // 9 is LOOKUP_DISK_NAME with LOOKUP_NO_ARCHIVES: a disk file is sought again on disk alone, so
    // an archive entry of the same name cannot take its place.
    return VFileOpenFile(0, name.c_str(), 9, out);
}

bool VFileOpenArchiveUserData(HVARCHIVE handle, HVFILE* out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    ArchiveLock archive(handle);
    if (!archive) {
        return false;
    }
    const bool writable = (archive->openFlags & ARCHIVE_OPEN_WRITE) != 0;
    // A directory archive has no data file to hold the block, and a view's data belongs to its
    // parent, so both look it up by name like an ordinary file.
    if (archive->file == nullptr || archive->parentHandle != 0) {
        return VFileOpenFileEx(handle, kUserDataName, nullptr, writable ? uint32_t{FILE_API_DISK_WRITE} : 0u, out, nullptr, -1) !=
               0;
    }
    // Both values zero means there is no user data; just one zero is an inconsistent pair and
    // gives an I/O error instead.
    if (archive->userDataOffset == 0 && archive->userDataSize == 0) {
        FailArchive(VFILE_ERROR_FILE_NOT_FOUND, "VFileOpenArchiveUserData - VFILE_ERROR_FILE_NOT_FOUND");
        return false;
    }
    if (archive->userDataOffset == 0 || archive->userDataSize == 0) {
        FailArchive(VFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - VFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    // The block lies before the header: its position from the header is
    // negative (two's complement), which the data file's base offset undoes.
    BlockEntry entry;
    // With user data at 512 and the header at 1024 the subtraction wraps to 2^64 - 512; adding
    // 1024 wraps back to 512.
    entry.position = archive->userDataOffset - archive->headerOffset;
    entry.storedSize = archive->userDataSize;
    entry.fileSize = archive->userDataSize;
    entry.flags = BLOCK_FLAG_EXISTS;
    const uint32_t flags = writable ? uint32_t{FILE_API_DISK_WRITE} : 0u;
    ArchiveFile* file = CreateArchiveFile(kUserDataName, archive.get(), &entry, flags);
    file->stack = GetIOStack(IO_STACK_ARCHIVE | IO_STACK_NO_BASE_OFFSET);
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = kUserDataName;
    request.openFlags = flags;
    request.blockEntry = &entry;
    request.blockIndex = 0xFFFFFFFFu;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        FailArchive(VFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - VFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    if (out != nullptr) {
        *out = MakeFileHandle(file);
    } else {
        ReleaseArchiveFile(file);
    }
    return true;
}
