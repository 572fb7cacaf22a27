/*
 * Supplies the default answers to read, table, checksum and write failures, and a variant that
 * remembers bad blocks. The base answers false throughout, which callers take as not repaired. The
 * standalone variant overrides just the two block methods, so other failures still end in the
 * base's refusal.
 */
#include "archive/read/error_handler.h"

#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

std::string DescribeFile(const ArchiveFile* file) {
    if (file == nullptr) {
        return "<invalid handle>";
    }
    if (file->archive != nullptr) {
        return file->archive->name + " # " + file->name;
    }
    return file->name;
}

// Returns false so that a handler method can log and refuse in a single return statement.
bool VlqErrorHandler::Disabled(const char* operation, ArchiveFile* file) {
    RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "'%s' error handler disabled for '%s'.", operation,
                       DescribeFile(file).c_str());
    return false;
}

bool VlqErrorHandler::HandleInitSectorTableError(ArchiveFile* file, void*, int64_t, uint32_t) {
    return Disabled("HandleInitSectorTableError", file);
}
bool VlqErrorHandler::HandleReadChecksumError(ArchiveFile* file) { return Disabled("HandleReadChecksumError", file); }
// Refuses without a log entry, because the sector reader records the transform error before it
// asks.
bool VlqErrorHandler::NoteBadBlock(uint32_t) { return false; }
bool VlqErrorHandler::HandleReadVLQFileError(ArchiveFile* file, void*, int64_t, uint32_t) {
    return Disabled("HandleReadVLQFileError", file);
}
bool VlqErrorHandler::HandleWriteFileError(ArchiveFile* file, const void*, int64_t) {
    return Disabled("HandleWriteFileError", file);
}
bool VlqErrorHandler::HandleMD5BlockError(ArchiveFile* file, void*, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t*) {
    return Disabled("HandleMD5BlockError", file);
}
bool VlqErrorHandler::HandleNonStreamableFileError(ArchiveFile* file, void*, int64_t, uint32_t) {
    return Disabled("HandleNonStreamableFileError", file);
}
bool VlqErrorHandler::GetBadBlocks(std::vector<uint32_t>*) { return false; }

// True tells the sector reader to fill the block with zeros and go on; a block met twice is listed
// twice.
bool VlqStandaloneRepairErrorHandler::NoteBadBlock(uint32_t block) {
    m_badBlocks.push_back(block);
    return true;
}

// Replaces what out held and keeps the own list, so a second call returns the earlier blocks
// again.
bool VlqStandaloneRepairErrorHandler::GetBadBlocks(std::vector<uint32_t>* out) {
    *out = m_badBlocks;
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
