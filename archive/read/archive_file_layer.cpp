/*
 * Turns I/O requests on an archived file into calls on the handler objects that the open request
 * builds. Open adopts the request into the file, then picks a handler by two questions: are the
 * stored bytes served as they are or sector by sector, and is the file read, written or changed in
 * place. Read and write go through two hook pointers kept on the file, so a handler can swap its
 * first-read hook for a plain one. Close flushes, writes the validation table, deletes the
 * handlers and gives up the archive references, in that order. The operations share the file's
 * position, entry and handlers, and all but open, close and the size query first check that a
 * handler exists or fail without one.
 */
#include "archive/read/archive_file_layer.h"

#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/read/error_handler.h"
#include "archive/read/io_handler.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/verify/block_validation.h"
#include "archive/verify/md5_block_layer.h"
#include "archive/write/sector_file_writer.h"
#include "archive/write/whole_file_writer.h"

namespace Valdrex {
namespace Vellio {

namespace {

using System_Vellio::IOHandler;

bool HookRead(IOHandler* h, void* buffer, int64_t offset, uint32_t* length) {
    return h->ReadData(buffer, offset, length);
}
// Installed for files whose sector table must be loaded first; the handler replaces this hook with
// a plain read once its tables are in, so later reads skip the setup.
bool HookInitializeAndRead(IOHandler* h, void* buffer, int64_t offset, uint32_t* length) {
    return h->InitializeAndRead(buffer, offset, length);
}
bool HookWrite(IOHandler* h, const void* buffer, int64_t offset, uint32_t length) {
    return h->WriteData(buffer, offset, length);
}

// The standalone repair flag wins over the archive's settings; without it the choice rests on the
// archive's MD5 chunk size alone.
VlqErrorHandler* MakeErrorHandler(uint32_t openFlags, const VellioArchive* archive) {
    if (openFlags & FILE_OPEN_STANDALONE_REPAIR) {
        return new VlqStandaloneRepairErrorHandler;
    }
    return MakeFileErrorHandler(archive->Md5ChunkSize());
}

}  // namespace

bool AdoptOpenRequest(IORequest* r) {
    ArchiveFile* f = r->file;
    VellioArchive* archive = f->archive;
    if (archive == nullptr) {
        return false;
    }
    // A reopen keeps the entry, block index, name, position and references the file already has,
    // so no reference is counted twice; the open flags are still replaced below.
    if (!(r->openFlags & FILE_OPEN_REOPEN)) {
        if (r->blockEntry != nullptr) {
            f->entry = *r->blockEntry;
        }
        f->blockIndex = r->blockIndex;
        f->position = 0;
        if (r->name != nullptr) {
            f->name = r->name;
        }
        // The owner archive is looked up before the reference on the file's own archive is taken,
        // so a missing owner returns with that second count untouched.
        if (f->ownerHandle != 0 && f->ownerHandle != archive->handle) {
            if (GetArchivePtr(f->ownerHandle, true) == nullptr) {
                return false;
            }
        }
        AddArchiveRef(archive);
    }
    f->openFlags = r->openFlags;
    return true;
}

namespace {

bool LayerOpen(IOLayer*, IORequest* r) {
    if (!AdoptOpenRequest(r)) {
        return false;
    }
    ArchiveFile* f = r->file;
    VellioArchive* archive = f->archive;
    // A raw open of a compressed file also counts as whole: the caller gets the stored bytes and
    // no sector table is read.
    const bool whole = (f->entry.flags & BLOCK_FLAG_COMPRESSION_MASK) == 0 || (r->openFlags & FILE_OPEN_RAW) != 0;
    ArchiveFile* data = archive->DataFile();
    const int64_t base = static_cast<int64_t>(f->entry.position);
    const bool inPlace = (r->openFlags & FILE_OPEN_IN_PLACE) != 0;
    // Write access needs the flag on both the request and the archive; with one of them missing
    // the file gets a read handler, which refuses writes. The in-place flag is tested first below
    // and does not depend on this.
    const bool writing = (r->openFlags & FILE_OPEN_WRITE) != 0 && (archive->openFlags & ARCHIVE_OPEN_WRITE) != 0;
    if (whole) {
        if (inPlace) {
            f->ioHandler = new System_Vellio::VellioInPlaceReadWriteHandler(f, data, base);
        } else if (writing) {
            f->ioHandler = new System_Vellio::VellioReadWriteHandler(f, data, base);
        } else {
            f->ioHandler = new System_Vellio::VellioReadHandler(f, data, base);
        }
        f->readHook = HookRead;
    } else {
        if (inPlace) {
            f->ioHandler = new System_Vellio::SectorInPlaceReadWriteHandler(f, data, base, archive->sectorSize,
                                                                             archive->compression);
        } else if (writing) {
            f->ioHandler = new System_Vellio::SectorReadWriteHandler(f, data, base, archive->sectorSize,
                                                                      archive->compression);
        } else {
            f->ioHandler = new System_Vellio::SectorReadHandler(f, data, base, archive->sectorSize);
        }
        // A single unit has its two table entries filled in by the handler's constructor, so it
        // can start with the plain read; other sector files begin with the hook that loads the
        // tables.
        f->readHook = (f->entry.flags & BLOCK_FLAG_SINGLE_UNIT) ? HookRead : HookInitializeAndRead;
    }
    f->writeHook = HookWrite;
    f->errorHandler = MakeErrorHandler(r->openFlags, archive);
    return true;
}

bool LayerClose(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    bool ok = true;
    if (f->ioHandler != nullptr) {
        // The handler is flushed first so that data it still holds is out before the table is
        // written. The table call stands left of the && so that it runs even when the flush
        // failed, while ok still reports either failure.
        ok = f->ioHandler->Flush();
        // The chunk MD5s follow the data now: the handler's release of the
        // validation file would drop the result.
        ok = WriteBlockValidationTable(BlockValidationOf(f)) && ok;
        delete f->ioHandler;
        f->ioHandler = nullptr;
    }
    ReleaseFileErrorHandler(f->errorHandler);
    f->errorHandler = nullptr;
    ReleaseArchiveReferences(f);
    return ok;
}

bool LayerRead(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    const uint64_t size = f->entry.fileSize;
    // An offset equal to the size is accepted and ends below as a successful read of 0 bytes; a
    // size of 100 takes offsets 0 to 100.
    if (r->offset < 0 || static_cast<uint64_t>(r->offset) > size) {
        RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", "vellio_read",
                           static_cast<long long>(r->offset), static_cast<unsigned long long>(size));
        return false;
    }
    if (f->ioHandler == nullptr) {
        return false;
    }
    f->position = r->offset;
    // The limit comes from the handler, since raw and whole files end at their stored size and
    // sector files at their decoded size. The request's length is updated at once, so the caller
    // sees the shortened count.
    uint32_t length = f->ioHandler->ClampReadLength(r->length, f, r->offset);
    r->length = length;
    if (length == 0) {
        return true;
    }
    if (f->readHook(f->ioHandler, r->buffer, f->position, &length)) {
        f->position += length;
        r->length = length;
        return true;
    }
    const bool repaired = f->errorHandler != nullptr &&
                          f->errorHandler->HandleReadVLQFileError(f, r->buffer, f->position, length);
    if (!repaired) {
        RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", "vellio_read",
                           static_cast<long long>(f->position), static_cast<int>(length));
    }
    return false;
}

bool LayerWrite(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    if (f->ioHandler == nullptr) {
        return false;
    }
    // Writing is sequential: the bytes go to the file's position, which moves on after a success
    // and stays put after a failure.
    if (f->writeHook(f->ioHandler, r->buffer, f->position, r->length)) {
        f->position += r->length;
        return true;
    }
    if (f->errorHandler != nullptr) {
        f->errorHandler->HandleWriteFileError(f, r->buffer, f->position);
    }
    return false;
}

bool LayerFlush(IOLayer*, IORequest* r) {
    return r->file->ioHandler != nullptr && r->file->ioHandler->Flush();
}

bool LayerGetSize(IOLayer*, IORequest* r) {
    r->offset = static_cast<int64_t>(r->file->entry.fileSize);
    return true;
}

// Shrinking just changes the size in the entry; growing also lets the handler prepare for the new
// size, and that needs an open handler.
bool LayerSetSize(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    if (r->offset < 0) {
        return false;
    }
    const uint64_t old = f->entry.fileSize;
    f->entry.fileSize = static_cast<uint64_t>(r->offset);
    if (f->entry.fileSize > old) {
        return f->ioHandler != nullptr && f->ioHandler->PrepareSize();
    }
    return true;
}

// The request has no field of its own for the local-only choice, so a nonzero openFlags carries
// it; offset and length are both input and result.
bool LayerSpan(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    return f->ioHandler != nullptr && f->ioHandler->GetPhysicalAddressSpan(&r->offset, &r->length, r->openFlags != 0);
}

IOLayerTable MakeTable() {
    IOLayerTable t{0x2, {}};
    t.ops[SlotOf(IO_OPEN)] = LayerOpen;
    t.ops[SlotOf(IO_CLOSE)] = LayerClose;
    t.ops[SlotOf(IO_READ)] = LayerRead;
    t.ops[SlotOf(IO_WRITE)] = LayerWrite;
    t.ops[SlotOf(IO_FLUSH)] = LayerFlush;
    t.ops[SlotOf(IO_GET_SIZE)] = LayerGetSize;
    t.ops[SlotOf(IO_SET_SIZE)] = LayerSetSize;
    t.ops[SlotOf(IO_GET_PHYSICAL_SPAN)] = LayerSpan;
    return t;
}

}  // namespace

// The table is built on the first call and shared by later ones; initialization of a local static
// is thread-safe in C++.
const IOLayerTable& ArchiveFileLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

}  // namespace Vellio
}  // namespace Valdrex
