// ArchiveFile: one open file of the archive library, stored in an archive,
// lying on disk or held in memory, shared by every handle of it and counted.
// Its bytes pass through its I/O stack (archive/io/io_layer.h); the stack is
// chosen by a flag word when the file is opened and shared through the
// stack cache (io_stack.h). HVFILE is a pointer to a one-word cell holding
// one counted reference.
//
// Thread safety: the reference count is atomic and the release that
// reaches zero alone sends Close down the stack and frees the record.
// Nothing else is locked here; the serialising layer locks a file's
// operations when its stack has one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/handle/archive_handle.h"
#include "archive/io/io_layer.h"
#include "archive/table/block_entry.h"
#include "core/file/file_types.h"
#include "core/lock/mutex.h"

namespace System_Vellio {
class IOHandler;
}

namespace Valdrex {
namespace Vellio {

struct VellioArchive;
class VlqErrorHandler;

// The bytes of a memory file (size fits 32 bits).
struct MemoryBuffer {
    uint32_t size = 0;
    uint8_t* data = nullptr;  // malloc'd
};

using ReadHook = bool (*)(System_Vellio::IOHandler* handler, void* buffer, int64_t offset, uint32_t* length);
using WriteHook = bool (*)(System_Vellio::IOHandler* handler, const void* buffer, int64_t offset, uint32_t length);

// Open flags read by the layers.
enum FileOpenFlags : uint32_t {
    FILE_OPEN_WRITE = 0x4,
    FILE_OPEN_IN_PLACE = 0x200,
    FILE_OPEN_RAW = 0x400,
    FILE_OPEN_STANDALONE_REPAIR = 0x800,
    FILE_OPEN_READ_PATCH_METADATA = 0x2000,
    FILE_OPEN_REOPEN = 0x10000,
    FILE_OPEN_NO_TABLE_ROOM = 0x20000,
};

struct ArchiveFile {
    BlockEntry entry;          // entry.position is the file's offset in the archive
    uint32_t blockIndex = 0;
    int64_t position = 0;      // set by every archived Read and Write
    File::FileHandle* coreFile = nullptr;  // plain-file layer
    // A file that reads through another one's core handle (a block
    // validation file over the file below it) names that file here and
    // asks it each time: a reopen of that file replaces its handle.
    ArchiveFile* coreFrom = nullptr;
    std::string name;
    uint32_t openFlags = 0;
    void* checksumState = nullptr;
    Lock::RMutex* serialMutex = nullptr;  // serialising layer
    System_Vellio::IOHandler* ioHandler = nullptr;
    VlqErrorHandler* errorHandler = nullptr;
    ReadHook readHook = nullptr;
    WriteHook writeHook = nullptr;
    IOLayer* stack = nullptr;  // top record, owned by the stack cache
    VellioArchive* archive = nullptr;
    HVARCHIVE ownerHandle = 0;  // 0: the archive's own handle
    std::atomic<int32_t> refs{0};
    MemoryBuffer* memoryHolder = nullptr;
    bool ownsMemory = false;
    void* alignmentState = nullptr;
    void* readBackState = nullptr;
    void* deltaState = nullptr;
    void* md5BlockState = nullptr;
    uint64_t baseOffset = 0;   // added by the base-offset layer
    uint8_t repaired = 0;
    uint8_t patchChainComplete = 1;
};

struct HVFILERecord {
    ArchiveFile* file = nullptr;
};

}  // namespace Vellio
}  // namespace Valdrex

using HVFILE = Valdrex::Vellio::HVFILERecord*;

namespace Valdrex {
namespace Vellio {

// A new record (count 0, patch chain complete) for the name, archive and
// entry; the caller sets the stack and owner handle and sends Open.
ArchiveFile* CreateArchiveFile(const char* name, VellioArchive* archive, const BlockEntry* entry,
                               uint32_t openFlags);
// Frees a record whose Open failed, without Close.
void DestroyUnopenedArchiveFile(ArchiveFile* file);

int32_t AddRefArchiveFile(ArchiveFile* file);
// The release that reaches 0 sends Close (when there is a stack) and frees
// the record; answers the count left, and in `closed` (when given) whether
// that Close succeeded (true when this release did not close).
int32_t ReleaseArchiveFile(ArchiveFile* file, bool* closed = nullptr);
// Counted assignment.
void AssignArchiveFile(ArchiveFile** slot, ArchiveFile* file);

// A new cell holding one more reference on the file.
HVFILE MakeFileHandle(ArchiveFile* file);
// Drops the cell's reference and clears the cell's pointer when that freed
// the file; the cell itself stays.
void ReleaseFileCell(HVFILE cell);
// Drops the reference and frees the cell.
void FreeFileHandle(HVFILE handle);
// VFileCloseFile for the library's own writers, which must know whether the
// last bytes reached the archive: false when the Close this release sent
// failed (a writer's last sectors or tables, the chunk MD5s).
bool CloseWrittenFile(HVFILE handle);

// Releases the file's archive and, when the owner handle is set and differs
// from the archive's own handle, the reference taken through it.
void ReleaseArchiveReferences(ArchiveFile* file);

// The core handle the file reads through: its own, or that of the file it
// takes it from (coreFrom); null when neither has one.
File::FileHandle* CoreFileOf(const ArchiveFile* file);

// Reads exactly `length` bytes at `offset`: from the core file when given,
// else through the file's stack; a short read fails.
bool ReadRegionExact(File::FileHandle* coreFile, HVFILE file, void* buffer, int64_t offset, uint32_t length);

// A memory file over `buffer` (not owned), or over a new owned buffer of
// 32,768 zero bytes when null.
HVFILE OpenMemoryFile(MemoryBuffer* buffer);

}  // namespace Vellio
}  // namespace Valdrex

// Drops the handle's reference and frees the cell; always true (null allowed).
bool VFileCloseFile(HVFILE file);
bool VFileCloseFileAndClear(HVFILE* file);
// DiscardBuffers (pending writes dropped), then VFileCloseFile; true.
bool VFileCloseFileDiscarding(HVFILE file);

// Sends GetPhysicalAddressSpan down the file's stack with the offset, length
// and flag; on success copies both back.
bool VFileGetPhysicalAddressSpan(HVFILE file, int64_t* offset, uint32_t* length, bool onlyIfLocal);
