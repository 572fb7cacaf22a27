/*
 * Creates files in an archive or on disk, and writes, sizes, flushes and time-stamps open ones.
 * VFileCreateFile sends a request to the disk, to the folder of a directory archive or to
 * CreateInArchive, after turning a view's name into its parent's. CreateInArchive reserves space
 * and inserts the entry before it opens a file over a stack of I/O layers. Later writes, size
 * changes and flushes are requests sent through that stack, so their effect depends on the layers
 * chosen at creation.
 */
#include "archive/write/file_create.h"

#include "archive/api/safe_name.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_stack.h"
#include "archive/table/archive_tables.h"
#include "archive/verify/block_validation.h"
#include "archive/write/archive_writing.h"
#include "archive/write/disk_file_create.h"
#include "archive/write/space_allocator.h"
#include "archive/write/whole_file_writer.h"

#include <cstring>
#include <mutex>
#include <string>

using namespace Valdrex::Vellio;

namespace {

// The longest stored name accepted is 1,023 bytes, which leaves room for a terminating NUL within
// this size.
constexpr std::size_t kStoredNameBytes = 1024;

// The writer's stack: the archive layer, the checksum layer when the
// archive computes checksums (unless open flag 0x400), the serialising one
// for open flag 0x20 and the delta layer for a patch file.
uint32_t WriterStack(const VellioArchive* archive, uint32_t openFlags, uint32_t blockFlags) {
    uint32_t stack = IO_STACK_ARCHIVE;
    // Either of the bits 0x1 and 0x4 is enough. With checksum flags 0x4 and open flags 0x20 the
    // stack holds the archive, checksum and serialising layers; adding open flag 0x400 drops the
    // checksum one.
    if ((archive->checksumFlags & 0x5) && !(openFlags & 0x400)) {
        stack |= IO_STACK_CHECKSUM;
    }
    if (openFlags & 0x20) {
        stack |= IO_STACK_SERIALIZE;
    }
    if (blockFlags & BLOCK_FLAG_DELTA) {
        stack |= IO_STACK_DELTA;
    }
    return stack;
}

// Expects the archive's lock to be held, since it reads the block table's size and then inserts at
// that index. Failures before the entry exists return false without setting a code here.
bool CreateInArchive(VellioArchive* archive, HVARCHIVE owner, const std::string& name, uint32_t size,
                     uint32_t flags, HVFILE* out) {
    if (!PrepareArchiveForWriting(archive)) {
        return false;
    }
    // Entries are looked up and stored with backslashes, so "a/b.txt" and "a\b.txt" are the same
    // entry.
    std::string stored = name;
    for (char& c : stored) {
        if (c == '/') {
            c = '\\';
        }
    }
    if (stored.size() >= kStoredNameBytes) {
        return false;
    }
    const int64_t existing = FindHashEntry(archive, stored.c_str(), false);
    if (existing >= 0) {
        if (!(flags & CREATE_REPLACE)) {
            return false;
        }
        // The old entry goes before space is reserved, so room it gives back can serve the new
        // file and the insert meets no duplicate. From here on it is gone, even if a later step
        // fails.
        DeleteHashSlot(archive, existing);
    }
    if (!ReserveFileSpace(archive, size)) {
        return false;
    }
    uint32_t blockFlags = flags;
    // Splitting works on a copy of the flags: 0x221 yields open flag 0x20 plus write and leaves
    // 0x201, which the next line cuts to the block flag 0x200.
    const uint32_t openFlags = VFileSplitFlags(&blockFlags) | FILE_OPEN_WRITE;
    blockFlags &= ~(CREATE_REPLACE | CREATE_ON_DISK);
    BlockEntry entry;
    entry.position = ~0ull;  // no place yet
    entry.fileSize = size;
    entry.flags = blockFlags;
    // Sector checksums go only with data compressed in sectors; a single unit has none to check.
    if ((blockFlags & BLOCK_FLAG_COMPRESS) && !(blockFlags & BLOCK_FLAG_SINGLE_UNIT)) {
        entry.flags |= BLOCK_FLAG_SECTOR_CRC;
    }
    // Must be read before the insert: the new block is appended, so a table of 12 blocks gives it
    // index 12.
    const uint32_t blockIndex = static_cast<uint32_t>(archive->blockTable.size());
    if (!InsertHashEntry(archive, stored.c_str(), entry, blockIndex)) {
        // Gives the reservation back, as the physical size and not the plain one. The space mutex
        // is needed because file writers work on the archive's space without holding its lock.
        std::lock_guard<Valdrex::Lock::RMutex> lock(archive->spaceMutex);
        archive->reservedBytes -= static_cast<int64_t>(PhysicalSize(archive, size));
        return false;
    }
    BlockEntry openEntry = entry;
    // Only the copy handed to the writer loses the single-unit bit; the entry was inserted with
    // its flags as requested.
    if (size == 0 || !(openEntry.flags & BLOCK_FLAG_COMPRESSION_MASK)) {
        openEntry.flags &= ~BLOCK_FLAG_SINGLE_UNIT;
    }
    ArchiveFile* file = CreateArchiveFile(stored.c_str(), archive, &openEntry, openFlags);
    file->stack = GetIOStack(WriterStack(archive, openFlags, openEntry.flags));
    // A file made through a view remembers the view's handle; 0 means it was made through the
    // archive itself.
    file->ownerHandle = owner == archive->handle ? 0 : owner;
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = stored.c_str();
    request.blockEntry = &openEntry;
    request.blockIndex = blockIndex;
    request.openFlags = openFlags;
    if (!InvokeIO(file, &request)) {
        // The open failed, so no handle exists yet and the file is destroyed directly. The failure
        // further down has a handle and goes through a normal close, which also clears the
        // caller's pointer.
        DestroyUnopenedArchiveFile(file);
        FailArchive(VFILE_ERROR_FILE_INVALID, "%s - VFILE_ERROR_FILE_INVALID", "VFileCreateFile");
        return false;
    }
    AddListedName(archive, stored.c_str(), blockIndex);
    *out = MakeFileHandle(file);
    const uint32_t chunk = archive->Md5ChunkSize();
    if (chunk > 0 && size != 0 && !AttachBlockValidation(file, chunk, openFlags, nullptr)) {
        VFileCloseFileAndClear(out);
        FailArchive(VFILE_ERROR_FILE_INVALID, "%s - VFILE_ERROR_FILE_INVALID", "VFileCreateFile");
        return false;
    }
    return true;
}

}  // namespace

bool VFileCreateFile(HVARCHIVE archive, const char* name, uint32_t size, uint32_t flags, HVFILE* out) {
    if (out == nullptr || name == nullptr || std::strpbrk(name, "\r\n") != nullptr) {
        return false;
    }
    *out = nullptr;
    // Tested before the lock is taken, because handle 0 names no archive that could be locked.
    if (archive == 0 || (flags & CREATE_ON_DISK)) {
        *out = CreateDiskFile(name, (flags & CREATE_REPLACE) != 0, (flags & CREATE_OPEN_FLAGS) | FILE_OPEN_WRITE);
        return *out != nullptr;
    }
    ArchiveLock lock(archive);
    if (!lock) {
        return false;
    }
    std::string joined = name;
    if (lock->parentHandle != 0) {
        // The view's base path has to be read before the lock moves to the parent, after which
        // `lock` no longer refers to the view. A base path "units\" and the name "a.txt" become
        // "units\a.txt".
        joined = lock->basePath + joined;
        lock.Reset(lock->parentHandle);
        if (!lock) {
            return false;
        }
    }
    if (lock->file == nullptr) {
        // A directory archive: a plain file below its folder.
        if (!IsSafeRelativeName(name)) {
            RecordArchiveError(VFILE_ERROR_BAD_PATHNAME, "%s - VFILE_ERROR_BAD_PATHNAME - %s", "VFileCreateFile", name);
            return false;
        }
        const std::string path = DiskFormOfName(lock->basePath.c_str()) + DiskFormOfName(name);
        *out = CreateDiskFile(path.c_str(), (flags & CREATE_REPLACE) != 0, (flags & CREATE_OPEN_FLAGS) | FILE_OPEN_WRITE);
        return *out != nullptr;
    }
    return CreateInArchive(lock.get(), archive, joined, size, flags, out);
}

// The position is put back on failure too, so layers that move it during the request have no
// lasting effect. The const_cast is needed because requests use one buffer field for reads and
// writes.
bool WriteFileAt(HVFILE file, const void* data, int64_t position, uint32_t length) {
    if (file == nullptr || file->file == nullptr) {
        return false;
    }
    ArchiveFile* f = file->file;
    const int64_t saved = f->position;
    IORequest request;
    request.code = IO_WRITE;
    request.buffer = const_cast<void*>(data);
    request.offset = position;
    request.length = length;
    const bool ok = InvokeIO(f, &request);
    f->position = saved;
    return ok;
}

// WriteFileAt restores the position, so the advance happens here and only after success: 50 bytes
// written at 100 leave it at 150, while a failed write leaves it at 100.
bool VFileWriteFile(HVFILE file, const void* data, uint32_t length) {
    if (file == nullptr || file->file == nullptr) {
        return false;
    }
    ArchiveFile* f = file->file;
    const int64_t position = f->position;
    if (!WriteFileAt(file, data, position, length)) {
        return false;
    }
    f->position = position + length;
    return true;
}

bool VFileSetFileSize(HVFILE file, int64_t size) {
    if (file == nullptr || file->file == nullptr) {
        return true;
    }
    IORequest request;
    request.code = IO_SET_SIZE;
    // The new size travels in the request's offset field.
    request.offset = size;
    return InvokeIO(file->file, &request);
}

bool VFileFlushFile(HVFILE file) {
    if (file == nullptr || file->file == nullptr) {
        return true;
    }
    IORequest request;
    request.code = IO_FLUSH;
    return InvokeIO(file->file, &request);
}

// Borrows the archive, under its lock, to choose the layers and open the stream, and lets go of it
// only once the open has succeeded.
bool VFileOpenVellioCompressor(HVARCHIVE archive, uint32_t size, uint32_t flags, HVFILE* out) {
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    auto fail = [] {
        FailArchive(VFILE_ERROR_FILE_INVALID, "%s - VFILE_ERROR_FILE_INVALID", "VFileOpenVellioCompressor");
        return false;
    };
    ArchiveLock lock(archive);
    if (!lock || lock->file == nullptr) {
        return fail();
    }
    uint32_t blockFlags = flags & ~static_cast<uint32_t>(CREATE_REPLACE | CREATE_ON_DISK);
    const uint32_t openFlags = VFileSplitFlags(&blockFlags) | FILE_OPEN_WRITE;
    BlockEntry entry;
    entry.position = ~0ull;  // placed nowhere
    entry.fileSize = size;
    entry.flags = blockFlags;
    ArchiveFile* file = CreateArchiveFile("", lock.get(), &entry, openFlags);
    file->stack = GetIOStack(WriterStack(lock.get(), openFlags, blockFlags));
    IORequest request;
    request.code = IO_OPEN;
    request.file = file;
    request.name = "";
    request.blockEntry = &entry;
    // There is no row in the block table for this stream, and this index says so to the layers.
    request.blockIndex = System_Vellio::kNoBlockEntry;
    request.openFlags = openFlags;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        return fail();
    }
    // No entry, no archive: the stream holds no reference that would keep
    // the archive open, and its writers have no place to put bytes.
    ReleaseArchiveReferences(file);
    *out = MakeFileHandle(file);
    return true;
}

// The time is kept twice, in the open file's entry and in the block table, and both must change
// together. VFileCopyFileFast copies from the open file's entry, so a stale value there would be
// carried into the target.
bool VFileSetFileTime(HVFILE file, uint64_t fileTime) {
    if (file == nullptr || file->file == nullptr || file->file->archive == nullptr) {
        return false;
    }
    ArchiveFile* f = file->file;
    VellioArchive* archive = f->archive;
    std::lock_guard<Valdrex::Lock::RMutex> lock(archive->mutex);
    if (!PrepareArchiveForWriting(archive)) {
        return false;
    }
    f->entry.fileTime = fileTime;
    SetBlockFileTime(archive, f->blockIndex, fileTime);
    return true;
}

uint8_t VFileSetFileTimeByte(HVFILE file, uint64_t fileTime) { return VFileSetFileTime(file, fileTime) ? 1 : 0; }

// Changes the caller's word, so pass a copy if the full flags are still needed.
uint32_t VFileSplitFlags(uint32_t* flags) {
    const uint32_t request = *flags & CREATE_OPEN_FLAGS;
    *flags &= ~CREATE_OPEN_FLAGS;
    return request;
}
