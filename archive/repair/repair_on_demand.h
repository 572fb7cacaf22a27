// Repair on demand: damage found while reading a streamed archive becomes
// a new download. The damaged bytes' presence is cleared in the archive's
// partial file (through the range-locality interface, which the streaming
// layer implements), so that the next read fetches them again from the
// content servers; files of writable cache archives are deleted instead
// and read again from the next archive that holds the same version. Every
// step goes to "Logs/repair-on-demand.log", to the callbacks
// (repair_callbacks.h) and, on failure, to the error chain (code 1006).
//
// VlqRepairOnDemandErrorHandler is the error handler of files in archives
// with MD5 chunks while repair is enabled: a sector table that cannot be
// read is fetched again (RepairFile), a damaged MD5 block and its digest
// are fetched again (HandleMD5BlockError), a failed read of a file that is
// not streamed falls to RepairCacheFile.
//
// Thread safety: handlers run on the reading thread; the streaming layer's
// threads serve the refetch.
#pragma once

#include <cstdint>
#include <string>

#include "archive/read/error_handler.h"

namespace Valdrex {
namespace Vellio {

class VlqRepairOnDemandErrorHandler : public VlqErrorHandler {
public:
    bool HandleInitSectorTableError(ArchiveFile* file, void* table, int64_t offset, uint32_t length) override;
    bool HandleMD5BlockError(ArchiveFile* file, void* data, uint64_t md5Area, uint32_t block, uint32_t blockSize,
                             uint32_t amount, uint8_t* md5) override;
    bool HandleNonStreamableFileError(ArchiveFile* file, void* buffer, int64_t offset, uint32_t length) override;
};

// The error handler a file of `archive` gets (open flag 0x800 aside); give
// it back with ReleaseFileErrorHandler.
VlqErrorHandler* MakeFileErrorHandler(uint32_t md5ChunkSize);
// Frees a file's error handler (null allowed); the shared ones stay.
void ReleaseFileErrorHandler(VlqErrorHandler* handler);

// Marks `count` bytes at `offset` of the file (from its stored start) as
// not present in the streamed data file under it.
bool MarkOffsetRemote(int64_t offset, ArchiveFile* file, uint32_t count);

// Clears the presence of a section of the archive's backing file (offset
// from the archive's start) so that it is read again through streaming.
bool RepairChunk(int64_t offset, ArchiveFile* file, uint32_t length);
// RepairChunk when the archive's core file is streamed; otherwise logs that
// the storage file is read-only and fails.
bool RepairSection(int64_t offset, ArchiveFile* file, uint32_t length);

// A sector table error: marks the damaged range remote and reads it again
// into `buffer` (up to three times); falls back to RepairCacheFile.
bool RepairFile(ArchiveFile* file, void* buffer, int64_t offset, uint32_t length);

// Deletes the file from its cache archive and reads `count` bytes at
// `position` of the same version (same MD5) from the next archive that
// holds it. Only archives opened as caches are changed; ".wav" files are
// deleted and not reloaded.
bool RepairCacheFile(void* buffer, ArchiveFile* file, int64_t position, uint32_t count);

// Whether a stored name is a sound file that a cache repair never reloads:
// longer than 3 characters and ending ".wav", in any case.
bool IsWavName(const std::string& name);

}  // namespace Vellio
}  // namespace Valdrex
