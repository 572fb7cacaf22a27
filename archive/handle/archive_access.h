// The archive-level getters and setters of the VFile API. Getters take a
// reference for their duration, setters an ArchiveLock; a handle that names
// no archive answers false (or 0) and records error 6.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

bool VFileGetArchivePriority(HVARCHIVE handle, int32_t* out);
uint16_t VFileGetArchiveLocale(HVARCHIVE handle);
void VFileSetArchiveLocale(HVARCHIVE handle, uint16_t locale);
void VFileSetArchivePlatform(HVARCHIVE handle, uint8_t platform);
bool VFileGetArchiveName(HVARCHIVE handle, char* buffer, std::size_t size);
// The name; "%s#%s" with a view prefix; the prefix alone for an empty name.
bool VFileGetArchiveFullName(HVARCHIVE handle, char* buffer, std::size_t size);
int32_t VFileGetArchiveUserValue(HVARCHIVE handle);
void VFileSetArchiveUserValue(HVARCHIVE handle, int32_t value);
bool VFileGetChecksumFlags(HVARCHIVE handle, int32_t* out);
bool VFileSetChecksumFlags(HVARCHIVE handle, int32_t flags);
// Each mask is a codec type in its low byte and a level in its high byte.
// A list with a type the compressor does not take is refused (error 87)
// and the list stays as it was: set, it would fail every compressed write
// and the close's "(listfile)". An empty list leaves the writers' {0x02}.
bool VFileSetArchiveCompression(HVARCHIVE handle, uint32_t count, const uint16_t* masks);
// true makes the archive searchable again (one exclusion less).
bool VFileSetArchiveSearchable(HVARCHIVE handle, bool searchable);
bool VFileIsArchiveFileBacked(HVARCHIVE handle, bool* out);
bool VFileIsArchiveView(HVARCHIVE handle, bool* out);
// A new handle with one more reference on the archive's data file.
bool VFileGetArchiveFile(HVARCHIVE handle, HVFILE* out);
bool VFileGetArchiveHeaderOffset(HVARCHIVE handle, uint64_t* out);
uint32_t VFileGetArchiveSectorSize(HVARCHIVE handle);  // 4096 for an invalid handle
uint32_t VFileGetArchiveHeaderSize(HVARCHIVE handle);
uint32_t VFileGetArchiveChunkSize(HVARCHIVE handle);
int32_t VFileGetArchiveCreateChunkSize(HVARCHIVE handle);
uint16_t VFileGetArchiveFormatVersion(HVARCHIVE handle);
bool VFileArchiveHasDeltaFlags(HVARCHIVE handle);
HVARCHIVE VFileGetFileArchive(HVFILE file);
uint32_t VFileGetFileBlockFlags(HVFILE file);
bool VFileCopyFileName(HVFILE file, char* buffer, std::size_t size);
bool VFileCanCopyFileFast(HVFILE source, HVARCHIVE destination, uint32_t copyFlags, uint32_t word1, uint32_t word2);

bool VFileFlushArchive(HVARCHIVE handle);
void VFileReopenArchiveFile(HVARCHIVE handle);
bool VFileReopenFile(HVFILE file);
bool VFileDiscardFileBuffers(HVFILE file);
// Clears the close hook (changes are not written), drops the data file's
// buffered writes, then closes.
void VFileDiscardArchive(HVARCHIVE handle);
