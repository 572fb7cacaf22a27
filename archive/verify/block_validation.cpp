#include "archive/verify/block_validation.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/io_stack.h"
#include "archive/read/io_handler.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/verify/md5_block_layer.h"

namespace Valdrex {
namespace Vellio {

namespace {

using System_Vellio::IOHandler;

bool HookRead(IOHandler* h, void* buffer, int64_t offset, uint32_t* length) {
    return h->ReadData(buffer, offset, length);
}
bool HookWrite(IOHandler* h, const void* buffer, int64_t offset, uint32_t length) {
    return h->WriteData(buffer, offset, length);
}

}  // namespace

bool AttachBlockValidation(ArchiveFile* f, uint32_t chunkSize, uint32_t openFlags, ArchiveFile** out) {
    if (f == nullptr || f->archive == nullptr || chunkSize == 0) {
        return false;
    }
    ArchiveFile* data = f->archive->DataFile();
    ArchiveFile* v = CreateArchiveFile(nullptr, nullptr, nullptr, openFlags);
    v->stack = GetIOStack(IO_STACK_MD5_BLOCKS);
    IORequest open;
    open.code = IO_OPEN;
    open.lowerFile = f;
    open.length = chunkSize;
    open.openFlags = openFlags;
    if (!InvokeIO(v, &open)) {
        DestroyUnopenedArchiveFile(v);
        return false;
    }
    const int64_t offset = static_cast<int64_t>(f->entry.position);
    if (f->ioHandler == nullptr) {
        f->ioHandler = new IOHandler(f, data, offset);
        if (out != nullptr) {
            *out = f;
        }
    }
    ArchiveFile* below = f->ioHandler->source() != nullptr ? f->ioHandler->source() : data;
    v->ioHandler = new IOHandler(v, below, offset);
    v->readHook = HookRead;
    v->writeHook = HookWrite;
    v->errorHandler = MakeFileErrorHandler(chunkSize);
    v->archive = f->archive;
    v->name = f->name;
    v->entry.position = f->entry.position;
    if (below != nullptr) {
        // V's handler holds `below` for V's life. Its core handle is asked
        // for each time, never copied: a reopen of the archive's file
        // frees the old one while F stays open.
        v->coreFrom = below;
        // Presence is asked in the core file's positions, as of the data file.
        v->baseOffset = below->baseOffset;
    }
    f->ioHandler->SetSource(v);
    SetBlockValidationOffset(v, offset);
    return true;
}

ArchiveFile* BlockValidationOf(const ArchiveFile* file) {
    if (file == nullptr || file->ioHandler == nullptr) {
        return nullptr;
    }
    ArchiveFile* source = file->ioHandler->source();
    return source != nullptr && source->md5BlockState != nullptr ? source : nullptr;
}

}  // namespace Vellio
}  // namespace Valdrex
