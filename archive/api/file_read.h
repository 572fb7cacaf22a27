// Reading open files through the file-level API: sequential reads at the
// file's position with the repair retries, reads at an offset, the size
// and position, and loading a whole file into memory.
//
// A sequential read that fails asks the repair preparation (installed by
// the repair code) and, while it succeeds, reads again up to five times,
// sleeping 100, 200, 500, 1000 and 1000 ms after the failed retries; with
// no repair, and fallback read on, it reads once more with the thread's
// fallback marker set. Sleeps go through a seam so tests need not wait.
//
// Last errors: 38 read at or past the end, or a short read.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// Prepares a file whose read failed for a retry; true when worth one. The
// built-in one is PrepareFileRepair (archive/repair/repair_preparation.h);
// null restores it.
using RepairPreparationHook = bool (*)(HVFILE file);
void SetRepairPreparationHook(RepairPreparationHook hook);

// The sleep between retries; null restores the real one.
using RetrySleep = void (*)(uint32_t milliseconds);
void SetRetrySleepForTesting(RetrySleep sleep);

// The file's size as its I/O stack answers it; -1 when the stack cannot.
int64_t QueryFileSize(ArchiveFile* file);

}  // namespace Vellio
}  // namespace Valdrex

// Reads at the position and advances it by what was read (also after a
// failure). With `outCount`, a read at the end (or a short one) answers
// true with the count; without it, anything short answers false.
bool VFileReadFile(HVFILE file, void* buffer, uint32_t length, uint32_t* outCount);
// Reads at `offset` without moving the position.
bool ReadFileAt(HVFILE file, void* buffer, int64_t offset, uint32_t length, uint32_t* outCount);
int64_t VFileGetFileSize(HVFILE file);
// Methods: 0 from the start (also any unknown value), 1 from the position,
// 2 from the end; a result below 0 becomes 0.
int64_t VFileSetFilePointer(HVFILE file, int64_t distance, int method);
int64_t VFileGetFilePointer(HVFILE file);
void VFileSetFilePosition(HVFILE file, int64_t position);

// The whole file, followed by `extra` zero bytes, in a buffer to free with
// VFileUnloadFile. Sizes are 64-bit: a file whose size does not fit the
// 32-bit out size (or memory) is refused, never cut short.
bool VFileLoadFile(HVARCHIVE archive, const char* name, void** outBuffer, uint32_t* outSize, uint32_t extra,
                   uint32_t flags);
bool VFileLoadFile64(HVARCHIVE archive, const char* name, void** outBuffer, uint64_t* outSize, uint32_t extra,
                     uint32_t flags);
// The same for a file already open, read from its position (its start
// when just opened), which stays open.
bool VFileLoadOpenFile(HVFILE file, void** outBuffer, uint64_t* outSize, uint32_t extra);
// Into the caller's buffer of `capacity` bytes, which must hold the file
// and the extra bytes (else nothing is written and the answer is false).
bool VFileLoadFileInto(HVARCHIVE archive, const char* name, void* buffer, uint64_t capacity, uint64_t* outSize,
                       uint32_t extra, uint32_t flags);
void VFileUnloadFile(void* buffer);

// The calling thread's fallback marker byte (0 by default).
uint8_t* VFileGetFallbackMarker();
void VFileSetFallbackMarker(uint8_t value);
