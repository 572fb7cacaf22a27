/*
 * Keeps a delta file on a waiting stack until its patch information is needed, then moves it to
 * the delta stack. Open makes the move at once for the metadata open flag or a raw patch archive;
 * otherwise the first read makes it and sends its own request on to the new stack. Size queries
 * are answered from the block entry and move nothing. The move reads and checks the header, swaps
 * the file's stack and reopens the file there.
 */
#include "archive/delta/metadata_layer.h"

#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/read/archive_file_layer.h"
#include "archive/read/io_handler.h"
#include "archive/table/le_bytes.h"
#include "archive/verify/block_validation.h"

#include <algorithm>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint32_t kMetadataReadBytes = 256;

bool RawPatchArchive(const ArchiveFile* f) {
    return f->archive != nullptr && (f->archive->openFlags & kRawPatchArchive) != 0;
}

bool MetadataOpen(IOLayer*, IORequest* r) {
    if (!AdoptOpenRequest(r)) {
        return false;
    }
    ArchiveFile* f = r->file;
    if ((r->openFlags & FILE_OPEN_READ_PATCH_METADATA) || RawPatchArchive(f)) {
        if (!ReadAndInitializeMetadata(f)) {
            // The caller frees the file without Close: give the references back.
            ReleaseArchiveReferences(f);
            return false;
        }
    }
    return true;
}

// After the move f->stack is the delta stack, so InvokeIO hands the same request to other layers.
// The flag test stops the read if the file is still here, where the request would come back to
// this function without end.
bool MetadataRead(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    if (!ReadAndInitializeMetadata(f) || (f->stack->flags & IO_STACK_METADATA)) {
        return false;
    }
    return InvokeIO(f, r);
}

// The entry holds the size after patching, so the answer does not depend on the header having been
// read.
bool MetadataGetSize(IOLayer*, IORequest* r) {
    r->offset = static_cast<int64_t>(r->file->entry.fileSize);
    return true;
}

IOLayerTable MakeTable() {
    IOLayerTable t{IO_STACK_METADATA, {}};
    t.ops[SlotOf(IO_OPEN)] = MetadataOpen;
    t.ops[SlotOf(IO_READ)] = MetadataRead;
    t.ops[SlotOf(IO_GET_SIZE)] = MetadataGetSize;
    return t;
}

}  // namespace

const IOLayerTable& MetadataLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

bool ReadAndInitializeMetadata(ArchiveFile* f) {
    if (f == nullptr || f->stack == nullptr || !(f->stack->flags & IO_STACK_METADATA)) {
        return true;
    }
    VellioArchive* archive = f->archive;
    if (archive == nullptr) {
        return false;
    }
    bool attached = false;
    const uint32_t chunk = archive->Md5ChunkSize();
    if (chunk > 0 && f->ioHandler == nullptr) {
        ArchiveFile* out = nullptr;
        attached = AttachBlockValidation(f, chunk, 0, &out) && out == f;
    }
    // Removes just the handler attached by this call; one the file already had stays. After a
    // successful header read the new handler stays on the file as well.
    auto dropAttached = [&] {
        if (attached) {
            delete f->ioHandler;
            f->ioHandler = nullptr;
        }
    };
    // The header must fit the stored bytes, so that the patch data's size
    // below never wraps.
    if (f->entry.storedSize < kPatchInfoBytes) {
        RecordArchiveError(VFILE_ERROR_DELTA, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata", 0u,
                           static_cast<int>(f->entry.storedSize));
        dropAttached();
        return false;
    }
    uint8_t header[kMetadataReadBytes] = {};
    // A stored size of 100 reads 100 bytes and one of 5000 reads 256; just the first 28 have to
    // arrive.
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kMetadataReadBytes, f->entry.storedSize));
    bool ok;
    if (f->ioHandler != nullptr) {
        ok = f->ioHandler->ReadData(header, 0, &count);
        if (!ok) {
            RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
        }
    } else {
        IORequest read;
        read.code = IO_READ;
        read.buffer = header;
        read.offset = static_cast<int64_t>(f->entry.position);
        read.length = count;
        ok = InvokeIO(archive->DataFile(), &read);
        count = read.length;
        if (!ok) {
            RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail in Read", "ReadAndInitializeMetadata");
        }
    }
    if (ok && count < kPatchInfoBytes) {
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - read incomplete %d", "ReadAndInitializeMetadata",
                           static_cast<int>(count));
        ok = false;
    }
    if (!ok) {
        dropAttached();
        return false;
    }
    const uint32_t flags = Le::Get32(header + 4);
    // Byte 2 belongs to the little-endian header size and is 0 for 28 (1C 00 00 00).
    if (header[2] != 0 || flags != kPatchInfoFlags) {
        RecordArchiveError(VFILE_ERROR_DELTA, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata",
                           static_cast<unsigned>(header[2]), static_cast<int>(flags));
        dropAttached();
        return false;
    }
    // The same layers without this one and with the delta layer (the base
    // offset layer's bit keeps it away, as the data starts at the file).
    const uint32_t word = (f->stack->flags & ~IO_STACK_METADATA) | IO_STACK_DELTA | IO_STACK_NO_BASE_OFFSET;
    // The stack must change before the open request, or the request would come back to this layer
    // instead of the delta layer. A word of 0x201 becomes 0x401 plus the no-base-offset bit.
    f->stack = GetIOStack(word);
    IORequest open;
    open.code = IO_OPEN;
    open.name = f->name.c_str();
    open.openFlags = f->openFlags | FILE_OPEN_REOPEN;
    // Points into this function's own buffer, so it is good only during the call below.
    open.patchInfo = header;
    open.blockIndex = f->blockIndex;
    if (!InvokeIO(f, &open)) {
        return false;  // the delta layer left the file on the dead stack
    }
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
