/*
 * Implements the handlers of the simple layers and the static tables that list them. Base layers,
 * for disk files and memory, do the work themselves on state kept in the ArchiveFile; the base
 * offset and serializing layers adjust or guard a request and pass it down. Results travel back in
 * the request: sizes in its offset, byte counts in its length. Open has to succeed before the
 * other disk operations, since those use the core file it stores.
 */
#include "archive/io/simple_layers.h"

#include "archive/io/archive_file.h"
#include "core/file/file_api.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Valdrex {
namespace Vellio {

namespace {

// DefaultLayer: every operation fails except the span query.
bool DefaultFail(IOLayer*, IORequest*) { return false; }
// Leaves offset and length as they arrive, so a stack with no span handler of its own reports the
// range that was asked for.
bool DefaultSpan(IOLayer*, IORequest*) { return true; }

// PlainFileLayer.
bool PlainOpen(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    // The alternate path wins over the name. After that a descriptor handed in wins over a create
    // mode, and a plain open by path comes last.
    const char* path = r->alternatePath != nullptr ? r->alternatePath : r->name;
    File::FileHandle* core = nullptr;
    if (path == nullptr) {
        return false;
    }
    // A file made here gets its mode, and no link in its last component.
    const bool opened = r->descriptor >= 0    ? File::OpenDescriptor(path, r->descriptor, r->openFlags, &core)
                        : r->createMode != 0 ? File::OpenNoFollow(nullptr, path, r->openFlags, r->createMode, false, &core)
                                             : File::Open(path, r->openFlags, &core);
    // The file's fields are written only after this check, so a failed open leaves them as they
    // were.
    if (!opened) {
        return false;
    }
    f->coreFile = core;
    // A file this open made or emptied has nothing in it: no need to ask.
    constexpr uint32_t kEmptied = File::OPEN_CREATE_NEW | File::OPEN_CREATE_ALWAYS | File::OPEN_TRUNCATE;
    File::FileInfo info;
    // Both conditions are needed: with a create mode but no emptying flag, an existing file may
    // have been opened, and its size is asked for. If that query fails, the entry keeps its sizes.
    if (r->createMode != 0 && (r->openFlags & kEmptied) != 0) {
        f->entry.storedSize = 0;
        f->entry.fileSize = 0;
    } else if (File::GetInfo(core, &info)) {
        f->entry.storedSize = static_cast<uint64_t>(info.size);
        f->entry.fileSize = static_cast<uint64_t>(info.size);
    }
    f->name = path;
    f->position = 0;
    return true;
}

// The handle is detached before it is closed, so a second close finds null and returns false.
bool PlainClose(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    f->name.clear();
    File::FileHandle* core = f->coreFile;
    f->coreFile = nullptr;
    return core != nullptr && File::Close(core);
}

bool PlainRead(IOLayer*, IORequest* r) {
    uint32_t count = r->length;
    // The count goes in as the wanted length and comes back as the core file's answer; it is
    // copied to the request even when the read fails.
    const bool ok = File::Read(r->file->coreFile, r->buffer, r->offset, &count, 0);
    r->length = count;
    return ok;
}

bool PlainWrite(IOLayer*, IORequest* r) {
    uint32_t count = r->length;
    const bool ok = File::Write(r->file->coreFile, r->buffer, r->offset, &count, 0);
    r->length = count;
    return ok;
}

bool PlainFlush(IOLayer*, IORequest* r) { return File::Flush(r->file->coreFile); }

bool PlainGetSize(IOLayer*, IORequest* r) {
    const File::FileInfo* info = File::GetOpenFileInfo(r->file->coreFile);
    r->offset = info->size;
    return true;
}

bool PlainSetSize(IOLayer*, IORequest* r) { return File::SetEndOfFile(r->file->coreFile, r->offset, 0); }

bool PlainSetPosition(IOLayer*, IORequest* r) { return File::SetPosition(r->file->coreFile, r->offset, 0); }

bool PlainReopen(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    if (f->coreFile == nullptr || f->coreFile->path == nullptr) {
        return false;
    }
    // Copied before the close, because the path is read from the very handle that is being closed.
    const std::string path = f->coreFile->path;
    // A file the open made is there now: its reopen neither makes nor
    // empties it again.
    constexpr uint32_t kMaking = File::OPEN_CREATE_ALWAYS | File::OPEN_CREATE_NEW | File::OPEN_TRUNCATE;
    uint32_t flags = f->coreFile->openFlags;
    if (flags & kMaking) {
        flags = (flags & ~kMaking) | File::OPEN_EXISTING;
    }
    File::Close(f->coreFile);
    // Cleared first, so that the closed handle does not stay in the file if the open fails.
    f->coreFile = nullptr;
    return File::Open(path.c_str(), flags, &f->coreFile);
}

// MemoryLayer.
bool MemoryOpen(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    // A buffer passed in is borrowed: it must outlive the open file, and MemoryClose only detaches
    // it. Otherwise the layer makes its own, and that one is freed on close.
    if (r->memory != nullptr) {
        f->memoryHolder = r->memory;
        f->ownsMemory = false;
    } else {
        auto* buffer = new MemoryBuffer;
        buffer->data = static_cast<uint8_t*>(std::calloc(kMemoryFileDefaultBytes, 1));
        if (buffer->data == nullptr) {
            delete buffer;
            return false;
        }
        // The whole zeroed block counts as content at once, so a fresh memory file reports a size
        // of 32768, not 0.
        buffer->size = kMemoryFileDefaultBytes;
        f->memoryHolder = buffer;
        f->ownsMemory = true;
    }
    f->position = 0;
    return true;
}

bool MemoryClose(IOLayer*, IORequest* r) {
    ArchiveFile* f = r->file;
    if (f->ownsMemory && f->memoryHolder != nullptr) {
        std::free(f->memoryHolder->data);
        delete f->memoryHolder;
    }
    f->memoryHolder = nullptr;
    return true;
}

// Resizes to exactly `size` bytes; the gap a growth leaves is zero-filled.
bool MemoryResize(MemoryBuffer* m, uint32_t size) {
    // What realloc does with size 0 depends on the implementation, so the block is freed here by
    // hand. The buffer stays usable, and a later write allocates again.
    if (size == 0) {
        std::free(m->data);
        m->data = nullptr;
        m->size = 0;
        return true;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(m->data, size));
    // A failed realloc leaves the old block valid, so data and size are still right as they stand.
    if (grown == nullptr) {
        return false;
    }
    // Growing from 100 to 150 bytes clears the 50 bytes from position 100; shrinking clears
    // nothing.
    if (size > m->size) {
        std::memset(grown + m->size, 0, size - m->size);
    }
    m->data = grown;
    m->size = size;
    return true;
}

bool MemoryRead(IOLayer*, IORequest* r) {
    MemoryBuffer* m = r->file->memoryHolder;
    // An offset equal to the size is allowed and reads 0 bytes with success. In a buffer of 100
    // bytes, a read of 20 at 90 returns 10.
    if (m == nullptr || r->offset < 0 || r->offset > 0xFFFFFFFFll || static_cast<uint64_t>(r->offset) > m->size) {
        return false;
    }
    const uint32_t offset = static_cast<uint32_t>(r->offset);
    const uint32_t count = std::min(r->length, m->size - offset);
    // An emptied buffer has a null data pointer, which must not reach memcpy even for 0 bytes.
    if (count != 0) {
        std::memcpy(r->buffer, m->data + offset, count);
    }
    r->length = count;
    return true;
}

bool MemoryWrite(IOLayer*, IORequest* r) {
    MemoryBuffer* m = r->file->memoryHolder;
    if (m == nullptr || r->offset < 0) {
        return false;
    }
    // Added in 64 bits so the sum cannot wrap: one byte at 0xFFFFFFFF ends at 0x100000000 and is
    // refused, since the buffer's size has 32 bits.
    const uint64_t end = static_cast<uint64_t>(r->offset) + r->length;
    if (end > 0xFFFFFFFFull) {
        return false;
    }
    // Writing 10 bytes at 50 into a buffer of 20 grows it to 60 and leaves 20 to 49 zero.
    if (end > m->size && !MemoryResize(m, static_cast<uint32_t>(end))) {
        return false;
    }
    if (r->length != 0) {
        std::memcpy(m->data + r->offset, r->buffer, r->length);
    }
    return true;
}

bool MemoryFlush(IOLayer*, IORequest*) { return true; }

bool MemoryGetSize(IOLayer*, IORequest* r) {
    MemoryBuffer* m = r->file->memoryHolder;
    r->offset = m != nullptr ? m->size : 0;
    return m != nullptr;
}

bool MemorySetSize(IOLayer*, IORequest* r) {
    MemoryBuffer* m = r->file->memoryHolder;
    if (m == nullptr || r->offset < 0 || r->offset > 0xFFFFFFFFll) {
        return false;
    }
    return MemoryResize(m, static_cast<uint32_t>(r->offset));
}

// BaseOffsetLayer.
bool BaseShift(IOLayer* self, IORequest* r) {
    // With a base offset of 512, a read at 100 goes down as 612, and a new size of 1000 as 1512.
    // The request is changed in place and not restored, so a caller that reuses it must set the
    // offset again.
    r->offset += static_cast<int64_t>(r->file->baseOffset);
    return PassDown(self, r);
}

// The size is known only after the lower layers have answered, so the base is taken off on the way
// back: 1512 becomes 1000.
bool BaseGetSize(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    r->offset -= static_cast<int64_t>(r->file->baseOffset);
    return true;
}

// SerializingLayer.
bool SerialOpen(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    // Made only once the lower open has succeeded, so a failed open leaves no mutex to free.
    r->file->serialMutex = new Lock::RMutex;
    return true;
}

// The mutex goes away whether or not the lower close succeeds, and it is not held here. No other
// operation on the file may be running.
bool SerialClose(IOLayer* self, IORequest* r) {
    const bool ok = PassDown(self, r);
    delete r->file->serialMutex;
    r->file->serialMutex = nullptr;
    return ok;
}

bool SerialPass(IOLayer* self, IORequest* r) {
    Lock::RMutex* mutex = r->file->serialMutex;
    // Without a mutex, as before a successful open, the request passes through unguarded.
    if (mutex == nullptr) {
        return PassDown(self, r);
    }
    std::lock_guard<Lock::RMutex> lock(*mutex);
    return PassDown(self, r);
}

// Slots that are not named stay null, which tells PushIOLayer to lift the handler from below.
IOLayerTable MakeTable(uint32_t flag, std::initializer_list<std::pair<uint32_t, IOHandlerFunction>> handlers) {
    IOLayerTable t{flag, {}};
    for (const auto& h : handlers) {
        t.ops[SlotOf(h.first)] = h.second;
    }
    return t;
}

}  // namespace

// Fills each slot, so a layer pushed above it finds a handler to lift for any operation it leaves
// out.
const IOLayerTable& DefaultLayerTable() {
    static const IOLayerTable t = MakeTable(
        0, {{IO_OPEN, DefaultFail}, {IO_CLOSE, DefaultFail}, {IO_READ, DefaultFail}, {IO_WRITE, DefaultFail},
            {IO_FLUSH, DefaultFail}, {IO_GET_SIZE, DefaultFail}, {IO_SET_SIZE, DefaultFail},
            {IO_SET_POSITION, DefaultFail}, {IO_REOPEN, DefaultFail}, {IO_DISCARD_BUFFERS, DefaultFail},
            {IO_GET_PHYSICAL_SPAN, DefaultSpan}});
    return t;
}

const IOLayerTable& PlainFileLayerTable() {
    static const IOLayerTable t = MakeTable(
        0x1, {{IO_OPEN, PlainOpen}, {IO_CLOSE, PlainClose}, {IO_READ, PlainRead}, {IO_WRITE, PlainWrite},
              {IO_FLUSH, PlainFlush}, {IO_GET_SIZE, PlainGetSize}, {IO_SET_SIZE, PlainSetSize},
              {IO_SET_POSITION, PlainSetPosition}, {IO_REOPEN, PlainReopen}});
    return t;
}

// Set position, reopen and discard are not listed, so on a memory file they fall through to the
// default layer and fail.
const IOLayerTable& MemoryLayerTable() {
    static const IOLayerTable t = MakeTable(
        0x4, {{IO_OPEN, MemoryOpen}, {IO_CLOSE, MemoryClose}, {IO_READ, MemoryRead}, {IO_WRITE, MemoryWrite},
              {IO_FLUSH, MemoryFlush}, {IO_GET_SIZE, MemoryGetSize}, {IO_SET_SIZE, MemorySetSize}});
    return t;
}

const IOLayerTable& BaseOffsetLayerTable() {
    static const IOLayerTable t = MakeTable(
        0x8000, {{IO_READ, BaseShift}, {IO_WRITE, BaseShift}, {IO_GET_SIZE, BaseGetSize}, {IO_SET_SIZE, BaseShift}});
    return t;
}

// The span query is not listed and so runs without taking the file's mutex.
const IOLayerTable& SerializingLayerTable() {
    static const IOLayerTable t = MakeTable(
        0x10, {{IO_OPEN, SerialOpen}, {IO_CLOSE, SerialClose}, {IO_READ, SerialPass}, {IO_WRITE, SerialPass},
               {IO_FLUSH, SerialPass}, {IO_GET_SIZE, SerialPass}, {IO_SET_SIZE, SerialPass},
               {IO_SET_POSITION, SerialPass}, {IO_REOPEN, SerialPass}, {IO_DISCARD_BUFFERS, SerialPass}});
    return t;
}

// With no handlers, a push only lifts the existing ones by one record and adds a pass-through
// level.
const IOLayerTable& EmptyLayerTable() {
    static const IOLayerTable t{0, {}};
    return t;
}

}  // namespace Vellio
}  // namespace Valdrex
