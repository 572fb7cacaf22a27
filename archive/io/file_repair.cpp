/*
 * Turns an open archive file into one byte range of the core file beneath it and asks the
 * range-locality interface to mark that range missing. The archive is held from the size
 * calculation until the outcome, success or failure, has been logged. The earlier returns log
 * nothing.
 */
#include "archive/io/file_repair.h"

#include "archive/handle/archive_manager.h"
#include "archive/io/range_locality.h"
#include "archive/write/space_allocator.h"
#include "core/log/core_log.h"
#include "core/string/format.h"

#include <cstdarg>

namespace Valdrex {
namespace Vellio {

void WriteRepairLog(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    String::VPrintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in a file name is not read as a
    // format again.
    Log::Printf(0, kRepairLogName, "%s", line);
}

bool MarkFileForRepair(HVFILE handle) {
    if (handle == nullptr || handle->file == nullptr) {
        return false;
    }
    ArchiveFile* file = handle->file;
    VellioArchive* owner = file->archive;
    ArchiveFile* data = owner != nullptr ? owner->DataFile() : nullptr;
    File::FileHandle* core = file->coreFile != nullptr ? file->coreFile : (data != nullptr ? data->coreFile : nullptr);
    if (core == nullptr || owner == nullptr) {
        return false;
    }
    VellioArchive* archive = GetArchivePtr(file->ownerHandle != 0 ? file->ownerHandle : owner->handle, true);
    if (archive == nullptr) {
        return false;
    }
    const uint64_t length = PhysicalSize(archive, file->entry.storedSize);
    // Positions of the storage are those of the core file under the archive.
    const uint64_t offset = (data != nullptr ? data->baseOffset : 0) + file->entry.position;
    // With a base offset of 0x200 and an entry at 0x1000, the marked range starts at 0x1200.
    const bool ok = MarkFileRangeMissing(core, offset, length);
    WriteRepairLog("Repair of %s: %s, %lld, %lld\n", file->name.c_str(), ok ? "success" : "failed",
                   static_cast<long long>(offset), static_cast<long long>(length));
    ReleaseArchivePtr(archive);
    return ok;
}

}  // namespace Vellio
}  // namespace Valdrex
