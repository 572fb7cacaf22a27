/*
 * Deletes a named file wherever the lookup finds it, and can place an entry that hides a name.
 * Deletion first resolves the name to a disk path or an archive; a disk hit is removed directly,
 * while an archive hit goes through the tables of the archive's owner under its lock. The marker
 * is made by creating a file and overwriting its entry flags before the handle is closed.
 */
#include "archive/write/file_delete.h"

#include "archive/api/file_lookup.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/table/archive_tables.h"
#include "archive/write/archive_writing.h"
#include "archive/write/file_create.h"
#include "core/file/file_api.h"

#include <mutex>
#include <string>

using namespace Valdrex::Vellio;

int VFileDeleteFile(HVARCHIVE archive, const char* name, uint32_t flags) {
    if (name == nullptr || (archive == 0 && (!(flags & 0x8) || (flags & 0x2))) || (archive != 0 && (flags & 0x2))) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "%s - VFILE_ERROR_INVALID_PARAMETER - %s", "VFileDeleteFile",
                    name != nullptr ? name : "");
        return 0;
    }
    VellioArchive* found = nullptr;
    uint32_t block = 0;
    char diskPath[kDiskPathBytes] = {};
    const int result = GetFileBlockEntry(archive, name, nullptr, flags, nullptr, &found, &block, diskPath, -1);
    if (result == LOOKUP_NOT_FOUND || result == LOOKUP_DELETE_MARKER) {
        // The lookup can hand back an archive even with these results, so each early exit gives
        // the reference back.
        if (found != nullptr) {
            ReleaseArchivePtr(found);
        }
        VFileSetLastError(VFILE_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (result == LOOKUP_ON_DISK || result == LOOKUP_DIRECTORY_ARCHIVE) {
        if (found != nullptr) {
            ReleaseArchivePtr(found);
        }
        if (!Valdrex::File::Delete(diskPath)) {
            FailArchive(VFILE_ERROR_FILE_IO_ERROR, "%s - VFILE_ERROR_FILE_IO_ERROR - %s", "VFileDeleteFile", diskPath);
            return 0;
        }
        return 2;
    }
    // An archive with a parent holds its names under a base path, so the caller's name gets that
    // prefix before the separators are unified: base "x\" and name "a/b" give "x\a\b".
    std::string stored = found->parentHandle != 0 ? found->basePath + name : std::string(name);
    for (char& c : stored) {
        c = c == '/' ? '\\' : c;
    }
    VellioArchive* owner = TableOwner(found);
    bool ok;
    {
        std::lock_guard<Valdrex::Lock::RMutex> lock(owner->mutex);
        // A cache archive may go on to the delete even when preparing it for writing fails.
        ok = (PrepareArchiveForWriting(owner) || (owner->openFlags & ARCHIVE_CACHE)) &&
             DeleteEntryByName(owner, stored.c_str());
    }
    // Released only after the lock's scope has ended, because the owner was reached through this
    // reference.
    ReleaseArchivePtr(found);
    if (!ok) {
        FailArchive(VFILE_ERROR_FILE_IO_ERROR, "%s - VFILE_ERROR_FILE_IO_ERROR - %s", "VFileDeleteFile", name);
        return 0;
    }
    return 1;
}

bool VFileCreateDeleteMarker(HVARCHIVE archive, const char* name) {
    VellioArchive* a = GetArchivePtr(archive, true);
    if (a == nullptr) {
        return false;
    }
    const bool backed = a->file != nullptr;
    ReleaseArchivePtr(a);
    HVFILE file = nullptr;
    if (!backed || !VFileCreateFile(archive, name, 0, 0, &file)) {
        return false;
    }
    ArchiveFile* f = file->file;
    // Assigned, not OR-ed, so flags set at creation are dropped.
    f->entry.flags = BLOCK_FLAG_EXISTS | BLOCK_FLAG_DELETE_MARKER;
    if (f->archive != nullptr) {
        SetBlockEntry(f->archive, f->blockIndex, f->entry);
    }
    VFileCloseFile(file);
    return true;
}
