/*
 * Answers questions about an open archive or file handle and changes single archive settings, by
 * resolving the handle to its object for the length of one call. Archive getters hold a counted
 * reference but not the mutex, so a value may be out of date as soon as it is returned. The
 * release at the end of a call can be the last one, in which case that call destroys the archive.
 * Flush, reopen and discard go through SendToFile as requests to the data file.
 */
#include "archive/handle/archive_access.h"

#include "archive/compress/vcomp.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "core/string/format.h"
#include "core/string/string.h"

#include <algorithm>

using namespace Valdrex;
using namespace Valdrex::Vellio;

namespace {

// A reference for the scope, without the archive's mutex.
class Ref {
public:
    // A non-zero handle that names no archive leaves m_archive null and records the error; handle
    // 0 leaves it null without recording.
    explicit Ref(HVARCHIVE handle) : m_archive(GetArchivePtr(handle, true)) {}
    ~Ref() {
        if (m_archive != nullptr) {
            ReleaseArchivePtr(m_archive);
        }
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    VellioArchive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }
    VellioArchive* get() const { return m_archive; }

private:
    VellioArchive* m_archive;
};

bool SendToFile(ArchiveFile* file, uint32_t code) {
    if (file == nullptr) {
        return false;
    }
    IORequest request;
    request.code = code;
    return InvokeIO(file, &request);
}

}  // namespace

bool VFileGetArchivePriority(HVARCHIVE handle, int32_t* out) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    *out = a->priority;
    return true;
}

uint16_t VFileGetArchiveLocale(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->locale : 0;
}

void VFileSetArchiveLocale(HVARCHIVE handle, uint16_t locale) {
    ArchiveLock a(handle);
    if (a) {
        a->locale = locale;
    }
}

void VFileSetArchivePlatform(HVARCHIVE handle, uint8_t platform) {
    ArchiveLock a(handle);
    if (a) {
        a->platform = platform;
    }
}

bool VFileGetArchiveName(HVARCHIVE handle, char* buffer, std::size_t size) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    String::Copy(buffer, a->name.c_str(), size);
    return true;
}

bool VFileGetArchiveFullName(HVARCHIVE handle, char* buffer, std::size_t size) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    // A non-zero parentHandle marks a view. With name "data" and basePath "sub" a view yields
    // "data#sub", while an archive without a parent yields "data" even if basePath is set.
    if (a->parentHandle == 0 || a->basePath.empty()) {
        String::Copy(buffer, a->name.c_str(), size);
    } else if (a->name.empty()) {
        String::Copy(buffer, a->basePath.c_str(), size);
    } else {
        String::Printf(buffer, size, "%s#%s", a->name.c_str(), a->basePath.c_str());
    }
    return true;
}

int32_t VFileGetArchiveUserValue(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->userValue : 0;
}

void VFileSetArchiveUserValue(HVARCHIVE handle, int32_t value) {
    ArchiveLock a(handle);
    if (a) {
        a->userValue = value;
    }
}

bool VFileGetChecksumFlags(HVARCHIVE handle, int32_t* out) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    *out = a->checksumFlags;
    return true;
}

bool VFileSetChecksumFlags(HVARCHIVE handle, int32_t flags) {
    ArchiveLock a(handle);
    if (!a) {
        return false;
    }
    a->checksumFlags = flags;
    return true;
}

bool VFileSetArchiveCompression(HVARCHIVE handle, uint32_t count, const uint16_t* masks) {
    // A null masks gives end == masks whatever count says, so nothing is checked and the assign
    // below empties the list.
    const uint16_t* end = masks + (masks != nullptr ? count : 0);
    // Only the low byte is tested: 0x0902 is looked up as type 0x02, and its level 0x09 is stored
    // unchecked.
    const uint16_t* unknown = std::find_if(
        masks, end, [](uint16_t mask) { return !System_VComp::IsCompressionType(static_cast<uint8_t>(mask & 0xFF)); });
    if (unknown != end) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER,
                    "VFileSetArchiveCompression - VFILE_ERROR_INVALID_PARAMETER - codec mask 0x%x", *unknown);
        return false;
    }
    // Taken only after the whole list has passed, so a refused list never touches the archive.
    ArchiveLock a(handle);
    if (!a) {
        return false;
    }
    a->compression.assign(masks, end);
    return true;
}

bool VFileSetArchiveSearchable(HVARCHIVE handle, bool searchable) {
    ArchiveLock a(handle);
    if (!a) {
        return false;
    }
    // A counter, not a switch: from 0, two calls with false and one with true leave 1, so an
    // exclusion must be matched by its own call with true.
    a->searchExclusion += searchable ? -1 : 1;
    return true;
}

bool VFileIsArchiveFileBacked(HVARCHIVE handle, bool* out) {
    Ref a(handle);
    *out = a && a->file != nullptr;
    return true;
}

bool VFileIsArchiveView(HVARCHIVE handle, bool* out) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    *out = a->parentHandle != 0;
    return true;
}

bool VFileGetArchiveFile(HVARCHIVE handle, HVFILE* out) {
    Ref a(handle);
    if (!a || a->DataFile() == nullptr) {
        return false;
    }
    *out = MakeFileHandle(a->DataFile());
    return true;
}

bool VFileGetArchiveHeaderOffset(HVARCHIVE handle, uint64_t* out) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    *out = a->headerOffset;
    return true;
}

uint32_t VFileGetArchiveSectorSize(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->sectorSize : 4096;
}

uint32_t VFileGetArchiveHeaderSize(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->HeaderSize() : 0;
}

uint32_t VFileGetArchiveChunkSize(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->Md5ChunkSize() : 0;
}

int32_t VFileGetArchiveCreateChunkSize(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->createChunkSize : 0;
}

uint16_t VFileGetArchiveFormatVersion(HVARCHIVE handle) {
    Ref a(handle);
    return a ? a->FormatVersion() : 0;
}

bool VFileArchiveHasDeltaFlags(HVARCHIVE handle) {
    Ref a(handle);
    return a && (a->attributeKinds & 8) != 0;
}

HVARCHIVE VFileGetFileArchive(HVFILE file) {
    if (file == nullptr || file->file == nullptr || file->file->archive == nullptr) {
        return 0;
    }
    // The handle comes without a reference and can go stale once the archive is closed, so users
    // must resolve it again, as VFileCanCopyFileFast does.
    return file->file->archive->handle;
}

uint32_t VFileGetFileBlockFlags(HVFILE file) {
    return file != nullptr && file->file != nullptr ? file->file->entry.flags : 0;
}

bool VFileCopyFileName(HVFILE file, char* buffer, std::size_t size) {
    String::Copy(buffer, file != nullptr && file->file != nullptr ? file->file->name.c_str() : "", size);
    return true;
}

bool VFileCanCopyFileFast(HVFILE source, HVARCHIVE destination, uint32_t copyFlags, uint32_t word1,
                          uint32_t word2) {
    // A null source reads as flags 0 and so passes the encryption test; it is turned down below,
    // because its archive handle is 0.
    if ((copyFlags & 0x100000) != 0 || word1 != 0 || word2 != 0 ||
        (VFileGetFileBlockFlags(source) & BLOCK_FLAG_ENCRYPTION_MASK) != 0) {
        return false;
    }
    const HVARCHIVE sourceHandle = VFileGetFileArchive(source);
    // Source and destination may be the same archive, which then simply holds two references. No
    // mutex is taken, so there is no lock order between the two to respect.
    Ref from(sourceHandle);
    Ref to(destination);
    return from && to && from->file != nullptr && to->file != nullptr && from->sectorSize == to->sectorSize;
}

bool VFileFlushArchive(HVARCHIVE handle) {
    Ref a(handle);
    if (!a) {
        return false;
    }
    // An archive without a data file has nothing to flush and counts as success.
    return a->DataFile() == nullptr || SendToFile(a->DataFile(), IO_FLUSH);
}

void VFileReopenArchiveFile(HVARCHIVE handle) {
    ArchiveLock a(handle);
    if (a && a->DataFile() != nullptr) {
        SendToFile(a->DataFile(), IO_REOPEN);
    }
}

bool VFileReopenFile(HVFILE file) { return file != nullptr && SendToFile(file->file, IO_REOPEN); }

bool VFileDiscardFileBuffers(HVFILE file) { return file != nullptr && SendToFile(file->file, IO_DISCARD_BUFFERS); }

void VFileDiscardArchive(HVARCHIVE handle) {
    {
        // The inner scope gives back the lock's reference before the close; still held, it would
        // keep the close from being the call that destroys the archive.
        ArchiveLock a(handle);
        if (!a) {
            return;
        }
        // With no hook, destruction skips the writing and leaves any write-cache backup in place,
        // since that is deleted only after a hook has succeeded.
        a->closeHook = nullptr;
        if (a->DataFile() != nullptr) {
            SendToFile(a->DataFile(), IO_DISCARD_BUFFERS);
        }
    }
    VFileCloseArchive(handle);
}
