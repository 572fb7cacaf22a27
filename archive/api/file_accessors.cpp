/*
 * Answers questions about an open file from the block entry and archive pointer its ArchiveFile
 * carries, without doing any I/O. Null handles, and handles without a file, are sorted out by Of,
 * and several bool forms call the value form and take zero as no answer. A file opened from disk
 * has no archive, so questions about its archive give zero. The base path and the signature word
 * are shared settings, touched here only under the settings mutex.
 */
#include "archive/api/file_accessors.h"

#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/read/error_handler.h"
#include "archive/handle/archive_manager.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "core/file/path.h"
#include "core/string/string.h"

#include <algorithm>
#include <cstring>

using namespace Valdrex;
using namespace Valdrex::Vellio;

namespace {

// The pointer is borrowed from the handle, so it must not be used after the handle is closed.
const ArchiveFile* Of(HVFILE file) { return file != nullptr ? file->file : nullptr; }

}  // namespace

const char* VFileGetFileName(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->name.c_str() : "";
}

bool VFileGetFileName(HVFILE file, char* buffer, uint32_t size) {
    // The result is true even without a file, when the buffer gets an empty string, so callers
    // cannot detect a missing file by it.
    String::Copy(buffer, VFileGetFileName(file), size);
    return true;
}

bool VFileGetFileMD5(HVFILE file, uint8_t md5[16]) {
    const ArchiveFile* f = Of(file);
    // Cleared before the null check, so a failed call does not leave the caller's old bytes
    // behind.
    std::memset(md5, 0, 16);
    if (f == nullptr) {
        return false;
    }
    std::memcpy(md5, f->entry.md5, 16);
    return std::any_of(md5, md5 + 16, [](uint8_t b) { return b != 0; });
}

const uint8_t* VFileGetFileMD5Pointer(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->entry.md5 : nullptr;
}

uint32_t VFileGetFileCRC(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->entry.crc32 : 0;
}

uint64_t VFileGetFileTime(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->entry.fileTime : 0;
}

bool VFileGetFileTime(HVFILE file, uint64_t* out) {
    *out = VFileGetFileTime(file);
    return *out != 0;
}

int64_t VFileGetFileCompressedSize(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? static_cast<int64_t>(f->entry.storedSize) : -1;
}

uint32_t VFileGetFileCompressedSize32(HVFILE file) {
    return static_cast<uint32_t>(VFileGetFileCompressedSize(file));
}

uint64_t VFileGetFileOffset(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->entry.position : 0;
}

uint32_t VFileGetFileFlags(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr ? f->entry.flags : 0;
}

bool VFileGetCompressedFlag(HVFILE file) { return (VFileGetFileFlags(file) & BLOCK_FLAG_COMPRESS) != 0; }

HVARCHIVE VFileGetFileOwnerHandle(HVFILE file) {
    const ArchiveFile* f = Of(file);
    if (f == nullptr) {
        return 0;
    }
    // A file found through a view sits on the parent archive but has the view's handle as owner,
    // so this field must win; the archive's handle serves when no owner was set.
    if (f->ownerHandle != 0) {
        return f->ownerHandle;
    }
    return f->archive != nullptr ? f->archive->handle : 0;
}

bool VFileGetFileOwnerHandle(HVFILE file, HVARCHIVE* out) {
    *out = VFileGetFileOwnerHandle(file);
    return *out != 0;
}

bool VFileGetFileOwnerArchive(HVFILE file, HVARCHIVE* out) {
    // Leaves the owner field aside: for a file found through a view this gives the parent's
    // handle, where VFileGetFileOwnerHandle gives the view's.
    const ArchiveFile* f = Of(file);
    *out = f != nullptr && f->archive != nullptr ? f->archive->handle : 0;
    return *out != 0;
}

void VFileSetFileOwner(HVFILE file, HVARCHIVE owner) {
    if (file != nullptr && file->file != nullptr) {
        file->file->ownerHandle = owner;
    }
}

uint32_t VFileGetSectorSize(HVFILE file) {
    const ArchiveFile* f = Of(file);
    return f != nullptr && f->archive != nullptr ? f->archive->sectorSize : 0;
}

bool VFileGetBadBlocks(HVFILE file, std::vector<uint32_t>* out) {
    const ArchiveFile* f = Of(file);
    return f != nullptr && f->errorHandler != nullptr && f->errorHandler->GetBadBlocks(out);
}

const char* VFileGetBaseName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* base = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

bool VFileBasePathForName(const char* name, char* out, uint32_t size) {
    // Held through the join, because the shared base path is read in place there.
    Lock::AutoLock lock(GetSettingsMutex());
    File::Join(out, size, GetArchiveSettings().basePath, VFileGetBaseName(name));
    return true;
}

bool VFileFindBlockByMD5(HVARCHIVE handle, const uint8_t md5[16], int64_t* block) {
    ArchiveLock archive(handle);
    if (!archive || block == nullptr) {
        return false;
    }
    VellioArchive* tables = archive->parentHandle != 0 ? GetArchivePtr(archive->parentHandle, false) : archive.get();
    if (tables == nullptr) {
        return false;
    }
    // Blocks with that MD5 in index order: the first, or the first not
    // below the given one (the last examined when all are below).
    const uint32_t count = tables->betTable != nullptr ? tables->betTable->entryCount
                                                        : static_cast<uint32_t>(tables->blockTable.size());
    int64_t last = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(GetBlockEntry(tables, i).md5, md5, 16) != 0) {
            continue;
        }
        last = i;
        // With matches at 3, 7 and 12, a *block of -1 gives 3, 5 gives 7 and 20 gives 12. A caller
        // stepping on with the last result plus one must stop once the answer is below what it
        // asked for: asking for 13 gives 12 again.
        if (*block < 0 || static_cast<int64_t>(i) >= *block) {
            break;
        }
    }
    *block = last;
    return last >= 0;
}

void VFileSetSignatureChecks(uint32_t word) {
    Lock::AutoLock lock(GetSettingsMutex());
    GetArchiveSettings().checksumVerify = word;
}

uint32_t VFileGetSignatureChecks() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().checksumVerify;
}
