/*
 * Prepares a file for being read afresh after damage. Marking its stored bytes for repair is tried
 * first; when that fails, the file is deleted from its writable cache archive and opened again by
 * name and MD5. The caller's handle then carries the newly opened record, so pointers to the old
 * one must not be kept across the call.
 */
#include "archive/repair/repair_preparation.h"

#include "archive/api/file_open.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/file_repair.h"
#include "archive/write/file_delete.h"

#include <cstring>
#include <string>

namespace Valdrex {
namespace Vellio {

bool PurgeCachedFile(HVFILE handle) {
    if (handle == nullptr || handle->file == nullptr || handle->file->archive == nullptr) {
        return false;
    }
    ArchiveFile* f = handle->file;
    // A nonzero owner handle wins over the archive's own: with ownerHandle 0 and archive handle 7,
    // the delete goes to 7.
    const HVARCHIVE owner = f->ownerHandle != 0 ? f->ownerHandle : f->archive->handle;
    VellioArchive* archive = GetArchivePtr(owner, true);
    if (archive == nullptr) {
        return false;
    }
    // Only a cache archive opened for writing may lose a file.
    const bool cache = (archive->openFlags & ARCHIVE_CACHE) != 0 && (archive->openFlags & ARCHIVE_OPEN_WRITE) != 0;
    // The flags are already in `cache`; from here on the archive is named by handle only.
    ReleaseArchivePtr(archive);
    if (!cache) {
        return false;
    }
    const std::string name = f->name;
    const bool ok = VFileDeleteFile(owner, name.c_str(), 0) == 1;
    WriteRepairLog("Cache Purge of %s: %s\n", name.c_str(), ok ? "success" : "failed");
    return ok;
}

bool PrepareFileRepair(HVFILE handle) {
    if (handle == nullptr || handle->file == nullptr || IsRepairDisabled()) {
        return false;
    }
    ArchiveFile* f = handle->file;
    if (!f->patchChainComplete) {
        WriteRepairLog("Repair of %s: failed due to incomplete patch chain.\n", f->name.c_str());
        return false;
    }
    bool ok = MarkFileForRepair(handle);
    if (!ok && PurgeCachedFile(handle)) {
        ok = true;
        const HVARCHIVE owner = f->ownerHandle != 0 ? f->ownerHandle : (f->archive != nullptr ? f->archive->handle : 0);
        static const uint8_t kZero[16] = {};
        // An all-zero MD5 cannot select a version, so null is passed and the name alone decides.
        const bool anyVersion = std::memcmp(f->entry.md5, kZero, 16) == 0;
        HVFILE again = nullptr;
        if (VFileOpenFileEx(owner, f->name.c_str(), anyVersion ? nullptr : f->entry.md5, 0x1000, &again, nullptr, -1) ==
            1) {
            // The caller's record now holds the same version from the next archive.
            again->file->position = f->position;
            ArchiveFile* fresh = again->file;
            // Must come before the close, while `again` still holds the record; `f` is then reread
            // because it points at the replaced one.
            AssignArchiveFile(&handle->file, fresh);
            VFileCloseFile(again);
            f = handle->file;
        }
    }
    if (ok) {
        f->repaired = 1;
    }
    return ok;
}

}  // namespace Vellio
}  // namespace Valdrex
