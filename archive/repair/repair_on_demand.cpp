/*
 * Replaces damaged stored bytes by marking their range of the core file as missing and, on most
 * paths, reading it again through the file's handler. Where marking fails or the file is not
 * streamed, a writable cache archive can instead delete the file, open it again by name and read
 * the wanted bytes from the new copy. MakeFileErrorHandler picks the error handler for a file, and
 * the methods of the repairing one lead into these two paths. Progress goes to the repair log, and
 * most outcomes also reach the repair callbacks and the archive error record.
 */
#include "archive/repair/repair_on_demand.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/file_locality.h"
#include "archive/io/file_repair.h"
#include "archive/io/range_locality.h"
#include "archive/read/io_handler.h"
#include "archive/repair/repair_callbacks.h"
#include "archive/write/file_delete.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace Valdrex {
namespace Vellio {

namespace {

// The core file under the file's handler and the position there of
// `offset` (counted from the file's stored start).
bool Locate(ArchiveFile* file, int64_t offset, File::FileHandle** core, uint64_t* physical) {
    // Without a handler there is no base offset to count from. The outputs then stay as the caller
    // set them, so they may be used only after a true result.
    if (file == nullptr || file->ioHandler == nullptr) {
        return false;
    }
    // The base offset is added before the translation: with base 4096 and offset 512,
    // PhysicalOffset is asked for position 4608 of the source.
    ArchiveFile* source = file->ioHandler->source();
    *core = UnderlyingCoreFile(source != nullptr ? source : file);
    *physical = PhysicalOffset(source, static_cast<uint64_t>(file->ioHandler->baseOffset() + offset));
    return *core != nullptr;
}

// Only the core file matters here, so offset 0 is passed and the position is dropped. A null file,
// or one without a handler or core file, counts as not streamed.
bool Streamed(ArchiveFile* file) {
    File::FileHandle* core = nullptr;
    uint64_t physical = 0;
    return Locate(file, 0, &core, &physical) && IsFileStreamed(core);
}

// A cache opened without the write flag does not count, because RepairCacheFile has to delete from
// the archive before it can fetch anything.
bool IsCacheArchive(const VellioArchive* archive) {
    return archive != nullptr && (archive->openFlags & ARCHIVE_CACHE) != 0 &&
           (archive->openFlags & ARCHIVE_OPEN_WRITE) != 0;
}

}  // namespace

bool IsWavName(const std::string& name) {
    // The length test keeps size() - 4 from wrapping below zero: ".WAV" with four characters is
    // compared and matches, "wav" with three is refused at once.
    return name.size() > 3 && ::strcasecmp(name.c_str() + name.size() - 4, ".wav") == 0;
}

namespace {

// Neither class holds data, so one of each serves every file; they are
// never destroyed, as files may still close during the process's exit.
VlqErrorHandler* RepairOnDemandHandler() {
    static VlqErrorHandler* const handler = new VlqRepairOnDemandErrorHandler;
    return handler;
}

VlqErrorHandler* BaseHandler() {
    static VlqErrorHandler* const handler = new VlqErrorHandler;
    return handler;
}

}  // namespace

// The repairing handler needs both a nonzero chunk size and repair not being disabled. Either
// result is a shared object, so callers give it back through ReleaseFileErrorHandler and must not
// delete it themselves.
VlqErrorHandler* MakeFileErrorHandler(uint32_t md5ChunkSize) {
    if (md5ChunkSize > 0 && !IsRepairDisabled()) {
        return RepairOnDemandHandler();
    }
    return BaseHandler();
}

void ReleaseFileErrorHandler(VlqErrorHandler* handler) {
    // Deleting a shared handler would leave other files with a dangling pointer, so only a handler
    // from elsewhere is deleted. Null passes this test too, and deleting null does nothing.
    if (handler != RepairOnDemandHandler() && handler != BaseHandler()) {
        delete handler;
    }
}

// The offset counts from the file's stored start, since Locate adds the handler's base offset;
// RepairChunk instead takes an offset within the file it is given. Nothing is read here, so the
// caller must read the range again to get new bytes.
bool MarkOffsetRemote(int64_t offset, ArchiveFile* file, uint32_t count) {
    const std::string desc = DescribeFile(file);
    File::FileHandle* core = nullptr;
    uint64_t physical = 0;
    const bool ok = Locate(file, offset, &core, &physical) && MarkFileRangeMissing(core, physical, count);
    if (ok) {
        WriteRepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", desc.c_str(),
                       static_cast<long long>(offset), static_cast<int>(count));
    } else {
        WriteRepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", desc.c_str(),
                       static_cast<long long>(offset), static_cast<int>(count));
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                           "MarkOffsetRemote", desc.c_str(), static_cast<long long>(offset), static_cast<int>(count));
    }
    return ok;
}

// Marks the range and stops there: "repaired" is reported once the marking succeeds, without a new
// read or a check of the bytes. The caller has to read the range again.
bool RepairChunk(int64_t offset, ArchiveFile* file, uint32_t length) {
    const std::string desc = DescribeFile(file);
    const long long at = static_cast<long long>(offset);
    const int n = static_cast<int>(length);
    WriteRepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
    NotifyRepairDetected("Section_corrupted", offset, length);
    File::FileHandle* core = UnderlyingCoreFile(file);
    // The sign is tested before the cast, which would turn -1 into the position 2^64 - 1.
    const bool ok = core != nullptr && offset >= 0 &&
                    MarkFileRangeMissing(core, PhysicalOffset(file, static_cast<uint64_t>(offset)), length);
    const std::string tag = RepairTag("S-", file);
    if (ok) {
        WriteRepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
        NotifyRepaired(tag.c_str(), offset, length);
    } else {
        WriteRepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
        NotifyRepairFailed(tag.c_str(), offset, length, "make_remote_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                           "RepairChunk", desc.c_str(), at, n);
    }
    return ok;
}

bool RepairSection(int64_t offset, ArchiveFile* file, uint32_t length) {
    // Storage that is not streamed is turned away before RepairChunk, so this case leaves a log
    // line but calls no callback.
    if (!IsFileStreamed(UnderlyingCoreFile(file))) {
        WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", DescribeFile(file).c_str());
        return false;
    }
    return RepairChunk(offset, file, length);
}

// Reads `length` bytes at `offset` into the buffer anew, after marking them missing or, if that
// fails, through the cache path. True means the buffer was filled again; the content is not
// checked here, so the caller must validate it.
bool RepairFile(ArchiveFile* file, void* buffer, int64_t offset, uint32_t length) {
    const std::string desc = DescribeFile(file);
    const long long at = static_cast<long long>(offset);
    const int n = static_cast<int>(length);
    WriteRepairLog("Detected VLQ sector table error: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
    VellioArchive* archive = file != nullptr ? file->archive : nullptr;
    // Archives with MD5 chunks leave here, after the log line but before any callback. The handler
    // test also covers the ReadRaw calls below.
    if (archive == nullptr || archive->DataFile() == nullptr || archive->Md5ChunkSize() != 0 ||
        file->ioHandler == nullptr) {
        return false;
    }
    // Tested before the detected callback, so that callback is called only for files whose core
    // file is streamed.
    if (!Streamed(file)) {
        WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", desc.c_str());
        return false;
    }
    WriteRepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", desc.c_str(), at, n);
    NotifyRepairDetected("Section_corrupted", offset, length);
    const std::string tag = RepairTag("S-", file);
    // Only archives without MD5 chunks come here, so no digests follow the
    // stored data and nothing more is marked.
    if (!MarkOffsetRemote(offset, file, length)) {
        WriteRepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
        RecordArchiveError(VFILE_ERROR_FILE_INVALID,
                           "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d", "RepairFile",
                           desc.c_str(), at, n);
        // RepairCacheFile refuses anything but a writable cache and sends its own callbacks, with
        // a tag that lacks the "S-", so no failure is reported here.
        return RepairCacheFile(buffer, file, offset, length);
    }
    WriteRepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
    // Up to three reads follow one another without a pause or a new marking. Each failure is
    // logged and recorded, but the failed callback is called once, after the third.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (file->ioHandler->ReadRaw(buffer, offset, length)) {
            WriteRepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", desc.c_str(),
                           at, n);
            NotifyRepaired(tag.c_str(), offset, length);
            return true;
        }
        RecordArchiveError(VFILE_ERROR_FILE_INVALID,
                           "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d", "RepairFile",
                           desc.c_str(), at, n);
        WriteRepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", desc.c_str(), at, n);
    }
    NotifyRepairFailed(tag.c_str(), offset, length, "read_error");
    return false;
}

// Swaps the cached file for a new copy and reads `count` bytes at `position` from it into the
// buffer. False can also mean that the file was deleted and not replaced, so a caller must not
// assume that the old entry is still there.
bool RepairCacheFile(void* buffer, ArchiveFile* file, int64_t position, uint32_t count) {
    if (file == nullptr || file->archive == nullptr) {
        return false;
    }
    VellioArchive* archive = file->archive;
    // The name, tag, archive handle and digest are all taken before the delete, so no later step
    // has to look at `file` or its entry.
    const std::string name = file->name;
    const std::string tag = RepairTag("", file);
    // Only a cache may lose a file; any other archive keeps its bytes.
    if (!IsCacheArchive(archive)) {
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile", name.c_str());
        NotifyRepairFailed(tag.c_str(), position, count, "delete_file_error");
        return false;
    }
    const HVARCHIVE owner = archive->handle;
    uint8_t md5[16];
    std::memcpy(md5, file->entry.md5, sizeof md5);
    const bool deleted = VFileDeleteFile(owner, name.c_str(), 0) == 1;
    // A WAV file gives false either way: even when the delete succeeds it is not opened again
    // here, and the buffer stays unfilled. Neither outcome calls a callback.
    if (IsWavName(name)) {
        if (deleted) {
            WriteRepairLog("Deleted and skipped reloading cached WAV file %s\n", name.c_str());
        } else {
            RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s", "RepairCacheFile", name.c_str());
        }
        return false;
    }
    if (!deleted) {
        NotifyRepairFailed(tag.c_str(), position, count, "delete_file_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile", name.c_str());
        return false;
    }
    // The same version only: another version's bytes would be spliced into
    // the caller's buffer.
    static const uint8_t kZero[16] = {};
    // Sixteen zero bytes name no particular version, so null is passed and the open is not tied to
    // a digest. Otherwise the saved digest is handed over to hold it to the same content.
    const bool anyVersion = std::memcmp(md5, kZero, sizeof md5) == 0;
    HVFILE again = nullptr;
    if (VFileOpenFileEx(owner, name.c_str(), anyVersion ? nullptr : md5, 0x1000, &again, nullptr, -1) != 1) {
        WriteRepairLog("Failed to reopen %s\n", name.c_str());
        NotifyRepairFailed(tag.c_str(), position, count, "open_file_error");
        return false;
    }
    VFileSetFilePosition(again, position < 0 ? 0 : position);
    uint32_t got = 0;
    // A short read is a failure: if 4096 bytes are wanted and 4000 are left, `got` is 4000 and the
    // result is false, though the buffer may already have been written to.
    const bool ok = VFileReadFile(again, buffer, count, &got) && got == count;
    if (ok) {
        WriteRepairLog("Successfully reloaded %s\n", name.c_str());
        NotifyRepaired(tag.c_str(), position, count);
    } else {
        NotifyRepairFailed(tag.c_str(), position, count, "read_file_error");
    }
    VFileCloseFile(again);
    return ok;
}

bool VlqRepairOnDemandErrorHandler::HandleInitSectorTableError(ArchiveFile* file, void* table, int64_t offset,
                                                               uint32_t length) {
    return RepairFile(file, table, offset, length);
}

// Without streaming there is no range to mark, so this goes straight to replacing the whole file.
// Outside a writable cache that ends in "delete_file_error".
bool VlqRepairOnDemandErrorHandler::HandleNonStreamableFileError(ArchiveFile* file, void* buffer, int64_t offset,
                                                                 uint32_t length) {
    return RepairCacheFile(buffer, file, offset, length);
}

// Works in two halves, first the data block and then its 16-byte digest, each marked missing and
// then read again. True means both were read; they are not compared here, so the caller must check
// the data against the digest. If the second half fails, `data` already holds the new bytes while
// `md5` has no complete new digest.
bool VlqRepairOnDemandErrorHandler::HandleMD5BlockError(ArchiveFile* file, void* data, uint64_t md5Area,
                                                        uint32_t block, uint32_t blockSize, uint32_t amount,
                                                        uint8_t* md5) {
    const std::string desc = DescribeFile(file);
    const int b = static_cast<int>(block);
    const int n = static_cast<int>(amount);
    WriteRepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", desc.c_str(), b, n);
    NotifyRepairDetected("MD5block_corrupted", block, amount);
    // Streamed is false for a null file or a missing handler, which is what allows file->ioHandler
    // to be used below without another test.
    if (!Streamed(file)) {
        return false;
    }
    const std::string tag = RepairTag("M-", file);
    // The cast widens before the multiplication: block 70000 of 65536 bytes starts at 4587520000,
    // which does not fit in 32 bits. Only `amount` bytes are marked and read from there, which may
    // be fewer than a full block.
    const int64_t dataOffset = static_cast<int64_t>(block) * blockSize;
    if (!MarkOffsetRemote(dataOffset, file, amount)) {
        WriteRepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                       desc.c_str(), b, n);
        NotifyRepairFailed(tag.c_str(), block, amount, "make_remote_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                           "HandleMD5BlockError", desc.c_str(), b, n);
        return false;
    }
    if (!file->ioHandler->ReadRaw(data, dataOffset, amount)) {
        WriteRepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", desc.c_str(),
                       static_cast<long long>(dataOffset), amount);
        NotifyRepairFailed(tag.c_str(), dataOffset, amount, "read_data_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                           "HandleMD5BlockError", desc.c_str(), static_cast<long long>(dataOffset), amount);
        return false;
    }
    WriteRepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", desc.c_str(),
                   static_cast<long long>(dataOffset), amount);
    // This reports the data half alone. A failed callback for the same block can still follow if
    // its digest cannot be fetched.
    NotifyRepaired(tag.c_str(), block, amount);
    // Digests are packed in block order from md5Area, which counts from the file's stored start
    // like the data: with md5Area 100000, the digest of block 3 starts at 100048. It is fetched
    // again too, because a damaged digest would make good data fail the comparison.
    const int64_t md5Offset = static_cast<int64_t>(md5Area) + 16ll * block;
    if (!MarkOffsetRemote(md5Offset, file, 16)) {
        WriteRepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                       desc.c_str(), b, n);
        NotifyRepairFailed(tag.c_str(), block, amount, "make_remote_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID,
                           "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                           "HandleMD5BlockError", desc.c_str(), b, n);
        return false;
    }
    if (!file->ioHandler->ReadRaw(md5, md5Offset, 16)) {
        WriteRepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", desc.c_str(),
                       static_cast<long long>(md5Offset), 16u);
        NotifyRepairFailed(tag.c_str(), md5Offset, 16, "read_md5_error");
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                           "HandleMD5BlockError", desc.c_str(), static_cast<long long>(md5Offset), 16u);
        return false;
    }
    WriteRepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", desc.c_str(),
                   static_cast<long long>(md5Offset), 16u);
    // Sent once both halves are done, so a full repair makes two repaired calls for one block: the
    // tag first, then this text.
    NotifyRepaired("MD5block_repaired", block, amount);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
