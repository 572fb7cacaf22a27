/*
 * Manages open file records by counted references and sends requests down their I/O stacks. A
 * record starts at count 0 and gets its first reference when a cell or slot takes it; the release
 * that returns the count to 0 closes and deletes it. Open therefore comes before the first handle,
 * and a record whose Open failed is deleted directly. The functions outside the namespace offer
 * these steps to holders of a handle.
 */
#include "archive/io/archive_file.h"

#include "archive/handle/archive_manager.h"
#include "archive/io/io_stack.h"
#include "core/file/file_api.h"

#include <cstdlib>

namespace Valdrex {
namespace Vellio {

ArchiveFile* CreateArchiveFile(const char* name, VellioArchive* archive, const BlockEntry* entry,
                               uint32_t openFlags) {
    auto* file = new ArchiveFile;
    if (name != nullptr) {
        file->name = name;
    }
    if (entry != nullptr) {
        file->entry = *entry;
    }
    file->archive = archive;
    file->openFlags = openFlags;
    return file;
}

void DestroyUnopenedArchiveFile(ArchiveFile* file) { delete file; }

int32_t AddRefArchiveFile(ArchiveFile* file) { return file->refs.fetch_add(1) + 1; }

int32_t ReleaseArchiveFile(ArchiveFile* file, bool* closed) {
    if (closed != nullptr) {
        *closed = true;
    }
    if (file == nullptr) {
        return 0;
    }
    // fetch_sub answers the count before the subtraction, so of several threads releasing at once
    // exactly one computes 0 and goes on to close and delete.
    const int32_t left = file->refs.fetch_sub(1) - 1;
    if (left == 0) {
        if (file->stack != nullptr) {
            IORequest request;
            request.code = IO_CLOSE;
            const bool ok = InvokeIO(file, &request);
            if (closed != nullptr) {
                *closed = ok;
            }
        }
        delete file;
    }
    return left;
}

void AssignArchiveFile(ArchiveFile** slot, ArchiveFile* file) {
    if (*slot == file) {
        return;
    }
    // The new file is counted and stored before the old one is released, so the slot already holds
    // a live pointer while the old file's Close runs.
    if (file != nullptr) {
        AddRefArchiveFile(file);
    }
    ArchiveFile* old = *slot;
    *slot = file;
    ReleaseArchiveFile(old);
}

HVFILE MakeFileHandle(ArchiveFile* file) {
    auto* cell = new HVFILERecord;
    AssignArchiveFile(&cell->file, file);
    return cell;
}

void ReleaseFileCell(HVFILE cell) {
    if (cell == nullptr || cell->file == nullptr) {
        return;
    }
    ArchiveFile* file = cell->file;
    if (ReleaseArchiveFile(file) == 0) {
        cell->file = nullptr;
    }
}

void FreeFileHandle(HVFILE handle) {
    if (handle == nullptr) {
        return;
    }
    ReleaseArchiveFile(handle->file);
    delete handle;
}

bool CloseWrittenFile(HVFILE handle) {
    if (handle == nullptr) {
        return true;
    }
    bool closed = true;
    ReleaseArchiveFile(handle->file, &closed);
    delete handle;
    return closed;
}

void ReleaseArchiveReferences(ArchiveFile* file) {
    VellioArchive* archive = file->archive;
    const HVARCHIVE owner = file->ownerHandle;
    // Both fields are cleared before anything is released, so a second call on the same file finds
    // no archive and drops nothing twice.
    file->archive = nullptr;
    file->ownerHandle = 0;
    if (archive == nullptr) {
        return;
    }
    // Read before the release below, which may drop the last reference and free the archive.
    const HVARCHIVE own = archive->handle;
    ReleaseArchivePtr(archive);
    if (owner != 0 && owner != own) {
        if (VellioArchive* through = GetArchivePtr(owner, false)) {
            ReleaseArchivePtr(through);
        }
    }
}

File::FileHandle* CoreFileOf(const ArchiveFile* file) {
    // Files stand in for files only as deep as layers were attached.
    for (int depth = 0; file != nullptr && depth < 64; ++depth) {
        if (file->coreFile != nullptr || file->coreFrom == nullptr) {
            return file->coreFile;
        }
        file = file->coreFrom;
    }
    // Reached for a null file, or when 64 steps found no end to the chain, as a loop of coreFrom
    // links would cause.
    return nullptr;
}

bool ReadRegionExact(File::FileHandle* coreFile, HVFILE file, void* buffer, int64_t offset, uint32_t length) {
    if (coreFile != nullptr) {
        return File::ReadExact(coreFile, buffer, offset, length, 0);
    }
    if (file == nullptr || file->file == nullptr) {
        return false;
    }
    IORequest request;
    request.code = IO_READ;
    request.buffer = buffer;
    request.offset = offset;
    request.length = length;
    // The length is compared again after the call because the request carries back the count
    // delivered: asking for 512 bytes and getting 300 fails even if the read itself succeeded.
    return InvokeIO(file->file, &request) && request.length == length;
}

HVFILE OpenMemoryFile(MemoryBuffer* buffer) {
    ArchiveFile* file = CreateArchiveFile(nullptr, nullptr, nullptr, 0);
    // The stack must be set before Open is sent, since the request travels through it.
    file->stack = GetIOStack(IO_STACK_MEMORY);
    IORequest request;
    request.code = IO_OPEN;
    request.memory = buffer;
    if (!InvokeIO(file, &request)) {
        // No handle exists yet and the count is still 0, so the record is deleted without a
        // release.
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    return MakeFileHandle(file);
}

}  // namespace Vellio
}  // namespace Valdrex

bool VFileCloseFile(HVFILE file) {
    Valdrex::Vellio::FreeFileHandle(file);
    return true;
}

bool VFileCloseFileAndClear(HVFILE* file) {
    if (file != nullptr) {
        VFileCloseFile(*file);
        *file = nullptr;
    }
    return true;
}

bool VFileCloseFileDiscarding(HVFILE file) {
    using namespace Valdrex::Vellio;
    if (file != nullptr && file->file != nullptr) {
        IORequest request;
        // Sent before the handle is dropped, because that release may be the last and send Close.
        // The result is ignored, so the handle is freed either way.
        request.code = IO_DISCARD_BUFFERS;
        InvokeIO(file->file, &request);
    }
    return VFileCloseFile(file);
}

bool VFileGetPhysicalAddressSpan(HVFILE file, int64_t* offset, uint32_t* length, bool onlyIfLocal) {
    using namespace Valdrex::Vellio;
    if (file == nullptr || file->file == nullptr) {
        return false;
    }
    IORequest request;
    request.code = IO_GET_PHYSICAL_SPAN;
    request.offset = *offset;
    request.length = *length;
    request.openFlags = onlyIfLocal ? 1 : 0;
    // On failure the caller's offset and length keep their values, since the layers worked on the
    // request's copies.
    if (!InvokeIO(file->file, &request)) {
        return false;
    }
    *offset = request.offset;
    *length = request.length;
    return true;
}
