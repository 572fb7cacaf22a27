/*
 * Copies an open file into an archive or onto disk, and serves the user-data block and the
 * per-file signature bits. VFileCopyFile picks one of two routes: the slow one reads the contents
 * and writes them to a new file, while the fast one moves the stored bytes unchanged and then
 * gives the new entry the source's block record. Both create the target through VFileCreateFile,
 * and a read or write that fails afterwards ends in CopyFailed, which closes and removes it. The
 * signature calls find a file by name and work under the mutex of the archive owning the tables.
 */
#include "archive/write/file_copy.h"

#include "archive/api/file_accessors.h"
#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/table/archive_tables.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "archive/write/space_allocator.h"

#include <cstdio>
#include <mutex>
#include <vector>

using namespace Valdrex::Vellio;

namespace {

// Upper bound of one read, one write and the copy buffer: 300,000 bytes go as 131,072, 131,072 and
// 37,856.
constexpr uint32_t kCopyUnit = 131072;

// The delete has to look where the create put the file: with CREATE_ON_DISK the target handle was
// ignored at creation, so it is replaced by 0 here too.
void RemoveTarget(HVARCHIVE target, const char* name, uint32_t flags) {
    VFileDeleteFile((flags & CREATE_ON_DISK) ? 0 : target, name, (flags & CREATE_ON_DISK) ? 9 : 0);
}

// Common end of a copy that broke off after its target was created. The file is closed before it
// is deleted, and the error is recorded last, so the copy's own code follows whatever those two
// calls do. The result is always false, so callers return it directly.
bool CopyFailed(HVFILE file, HVARCHIVE target, const char* name, uint32_t flags, const char* who, uint32_t code,
                const char* what) {
    std::fprintf(stderr, "%s: %s\n", who, what);
    VFileCloseFile(file);
    RemoveTarget(target, name, flags);
    const char* label = code == VFILE_ERROR_COPY_READ_FAILED ? "VFILE_ERROR_COPY_READ_FAILED" : "VFILE_ERROR_COPY_WRITE_FAILED";
    FailArchive(code, "%s - %s", who, label);
    return false;
}

}  // namespace

// The new file is announced with exactly the bytes left after `start`: a source of 1,000 bytes
// with start 200 creates one of 800. A start equal to the size is valid and gives an empty file,
// because the loop then never runs.
bool VFileCopyFileSlow(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start,
                       bool copyFileTime) {
    const int64_t size = VFileGetFileSize(source);
    if (size < 0 || start < 0 || start > size) {
        return false;
    }
    // VFileCreateFile takes a 32-bit size, which cannot express 4 GiB or more. The whole source
    // size is tested, not the part left after `start`.
    if (size >= 0x100000000ll) {
        std::fprintf(stderr, "InternalCopyFileSlow: source file is too large\n");
        FailArchive(VFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - VFILE_ERROR_FILE_INVALID");
        return false;
    }
    HVFILE file = nullptr;
    if (!VFileCreateFile(target, name, static_cast<uint32_t>(size - start), flags, &file)) {
        std::fprintf(stderr, "InternalCopyFileSlow: VFileCreateFile() failed\n");
        FailArchive(VFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow - VFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    if (copyFileTime && !VFileSetFileTime(file, VFileGetFileTime(source))) {
        std::fprintf(stderr, "InternalCopyFileSlow: VFileSetFileTime() failed\n");
    }
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<int64_t>(kCopyUnit, size - start)));
    for (int64_t at = start; at < size;) {
        const uint32_t unit = static_cast<uint32_t>(std::min<int64_t>(kCopyUnit, size - at));
        uint32_t count = 0;
        // A short read counts as a failure, because the target's size was fixed at creation and
        // every announced byte has to be written.
        if (!ReadFileAt(source, buffer.data(), at, unit, &count) || count != unit) {
            return CopyFailed(file, target, name, flags, "InternalCopyFileSlow", VFILE_ERROR_COPY_READ_FAILED,
                              "Read() failed");
        }
        if (!VFileWriteFile(file, buffer.data(), unit)) {
            return CopyFailed(file, target, name, flags, "InternalCopyFileSlow", VFILE_ERROR_COPY_WRITE_FAILED,
                              "Write() failed");
        }
        at += unit;
    }
    VFileCloseFile(file);
    return true;
}

// Reads the source's stored bytes from the archive's data file, past the file's own I/O stack, so
// nothing is decoded. A start other than 0 is refused because an offset into the contents has no
// matching place in stored bytes.
bool VFileCopyFileFast(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start) {
    if (source == nullptr || source->file == nullptr || start != 0) {
        return false;
    }
    ArchiveFile* from = source->file;
    if (from->archive == nullptr || from->archive->DataFile() == nullptr) {
        std::fprintf(stderr, "System_Vellio::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
        FailArchive(VFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - VFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    const BlockEntry entry = from->entry;
    if (entry.storedSize >= 0x100000000ull) {
        FailArchive(VFILE_ERROR_INVALID_HANDLE, "System_Vellio::CopyFileFast - VFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    // With the target's checksum flags at 0, the new file's writer stack gets no checksum layer,
    // which would otherwise see stored bytes instead of contents. Once this has succeeded, each
    // way out of the method must put the saved flags back.
    int32_t savedChecksums = 0;
    if (!VFileGetChecksumFlags(target, &savedChecksums) || !VFileSetChecksumFlags(target, 0)) {
        FailArchive(VFILE_ERROR_NOT_ARCHIVE, "System_Vellio::CopyFileFast - VFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    HVFILE file = nullptr;
    // The bytes are already compressed or encrypted, so the writer must treat them as plain data;
    // coding them again would spoil them. Without the compress bit CreateInArchive does not add
    // sector checksums either. The size passed below is the stored one: a file of 10,000 bytes
    // stored in 4,000 is created as 4,000 bytes.
    const uint32_t createFlags = flags & ~(BLOCK_FLAG_SINGLE_UNIT | BLOCK_FLAG_COMPRESS | BLOCK_FLAG_COMPRESSION_MASK |
                                           BLOCK_FLAG_ENCRYPTION_MASK | BLOCK_FLAG_SECTOR_CRC);
    bool ok = VFileCreateFile(target, name, static_cast<uint32_t>(entry.storedSize), createFlags, &file);
    if (!ok) {
        std::fprintf(stderr, "System_Vellio::CopyFileFast: VFileCreateFile() failed\n");
        FailArchive(VFILE_ERROR_CANNOT_CREATE_COPY_FILE, "System_Vellio::CopyFileFast - VFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        VFileSetChecksumFlags(target, savedChecksums);
        return false;
    }
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(kCopyUnit, entry.storedSize)));
    for (uint64_t at = 0; at < entry.storedSize && ok;) {
        const uint32_t unit = static_cast<uint32_t>(std::min<uint64_t>(kCopyUnit, entry.storedSize - at));
        IORequest request;
        request.code = IO_READ;
        request.buffer = buffer.data();
        // Offset in the archive's data file, not in the source file: for an entry at 5,000 the
        // third unit starts at 5,000 + 262,144 = 267,144.
        request.offset = static_cast<int64_t>(entry.position + at);
        request.length = unit;
        if (!InvokeIO(from->archive->DataFile(), &request) || request.length != unit) {
            VFileSetChecksumFlags(target, savedChecksums);
            return CopyFailed(file, target, name, flags, "System_Vellio::CopyFileFast", VFILE_ERROR_COPY_READ_FAILED,
                              "Read() failed");
        }
        if (!VFileWriteFile(file, buffer.data(), unit)) {
            VFileSetChecksumFlags(target, savedChecksums);
            return CopyFailed(file, target, name, flags, "System_Vellio::CopyFileFast", VFILE_ERROR_COPY_WRITE_FAILED,
                              "Write() failed");
        }
        at += unit;
    }
    // The stored bytes are in place: the entry takes the source's form.
    VellioArchive* archive = file->file->archive;
    // Archive and block index are taken while the handle is still valid; after the close they
    // could not be read from it.
    const uint32_t block = file->file->blockIndex;
    // Closed before the entry is rewritten, so anything the close stores in the entry is replaced
    // below and not the other way round.
    VFileCloseFile(file);
    if (archive != nullptr) {
        std::lock_guard<Valdrex::Lock::RMutex> lock(archive->mutex);
        // Only the position stays the target's own. Flags, sizes and file time come from the
        // source, so the file from the example above again reads as 10,000 bytes stored in 4,000.
        BlockEntry copied = GetBlockEntry(archive, block);
        const uint64_t position = copied.position;
        copied = entry;
        copied.position = position;
        SetBlockEntry(archive, block, copied);
    }
    VFileSetChecksumFlags(target, savedChecksums);
    return true;
}

// A fast copy that fails is not tried again the slow way. The slow route is called without
// copyFileTime, so only the fast one carries the source's time over, as part of the entry.
bool VFileCopyFile(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start) {
    if (!(flags & CREATE_ON_DISK) && start == 0 && target != 0 && VFileCanCopyFileFast(source, target, flags, 0, 0)) {
        return VFileCopyFileFast(source, target, name, flags, start);
    }
    return VFileCopyFileSlow(source, target, name, flags, start);
}

bool VFileCreateArchiveUserData(HVARCHIVE archive, uint32_t size, HVFILE* out) {
    VellioArchive* a = GetArchivePtr(archive, true);
    if (a == nullptr) {
        return false;
    }
    const bool plain = a->file == nullptr || a->parentHandle != 0;
    const bool writable = (a->openFlags & ARCHIVE_OPEN_WRITE) != 0;
    const uint32_t announced = a->userDataSize;
    // The needed fields are copied out first, because the calls below start again from the handle
    // and take their own hold on the archive.
    ReleaseArchivePtr(a);
    if (plain) {
        return VFileCreateFile(archive, "(user data)", size, writable ? 0x4u : 0u, out);
    }
    // A smaller size passes: with 512 bytes announced, 100 and 512 open the block and 513 is
    // refused.
    if (size > announced) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "VFileCreateArchiveUserData - VFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    return VFileOpenArchiveUserData(archive, out);
}

bool SetFileSignature(const char* name, const uint8_t signature[16]) {
    VellioArchive* found = nullptr;
    uint32_t block = 0;
    const int result = GetFileBlockEntry(0, name, nullptr, 0, nullptr, &found, &block, nullptr, -1);
    // The lookup can hand back an archive even when its result is not LOOKUP_IN_ARCHIVE, so the
    // reference is released on this path as well.
    if (result != LOOKUP_IN_ARCHIVE || found == nullptr) {
        if (found != nullptr) {
            ReleaseArchivePtr(found);
        }
        RecordArchiveError(0, "%s - GetFileBlockEntry returns %d", "SetFileSignature", result);
        return false;
    }
    VellioArchive* owner = TableOwner(found);
    {
        std::lock_guard<Valdrex::Lock::RMutex> lock(owner->mutex);
        SetFileSignatureEntry(owner->fileSignatures, name, signature);
        SetBlockSignatureFlag(owner, block, 1);
    }
    ReleaseArchivePtr(found);
    return true;
}

// False means either that the bit is clear or that no open archive holds the name. The lock ends
// with the inner block, so the mutex is no longer held when the archive is released.
bool VFileGetSignatureBit(const char* name) {
    VellioArchive* found = nullptr;
    uint32_t block = 0;
    const int result = GetFileBlockEntry(0, name, nullptr, 0, nullptr, &found, &block, nullptr, -1);
    bool bit = false;
    if (result == LOOKUP_IN_ARCHIVE && found != nullptr) {
        VellioArchive* owner = TableOwner(found);
        std::lock_guard<Valdrex::Lock::RMutex> lock(owner->mutex);
        bit = GetBlockSignatureFlag(owner, block) != 0;
    }
    if (found != nullptr) {
        ReleaseArchivePtr(found);
    }
    return bit;
}

void VFileClearFileSignatures() {
    HVARCHIVE handles[256];
    const std::size_t n = SnapshotOpenArchives(handles, 256);
    for (std::size_t i = 0; i < n; ++i) {
        VellioArchive* a = GetArchivePtr(handles[i], true);
        // An archive may have been closed since the snapshot was taken; its handle then gives null
        // and is passed over.
        if (a == nullptr) {
            continue;
        }
        // Archives with a parent are skipped, since new files made through them also go into the
        // parent's tables.
        if (a->parentHandle == 0) {
            std::lock_guard<Valdrex::Lock::RMutex> lock(a->mutex);
            const uint32_t count = ArchiveBlockCount(a);
            for (uint32_t b = 0; b < count; ++b) {
                SetBlockSignatureFlag(a, b, 0);
            }
        }
        ReleaseArchivePtr(a);
    }
}
