// Copying an open file into an archive (or onto disk): slowly, by reading
// it and writing a new file in units of at most 131,072 bytes, or fast, by
// copying its stored (compressed) bytes unchanged when both archives lay
// files out alike (VFileCanCopyFileFast). A failed copy removes the partial
// target. Also the user-data block of an archive opened for writing, and the
// per-file signatures of the open archives.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

// Flag 0x2 in `flags` copies onto disk; other bits are those of
// VFileCreateFile.
bool VFileCopyFile(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start);
// With `copyFileTime` the target takes the source's FILETIME; failing that
// only prints a line.
bool VFileCopyFileSlow(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start,
                       bool copyFileTime = false);
bool VFileCopyFileFast(HVFILE source, HVARCHIVE target, const char* name, uint32_t flags, int64_t start);

// Opens the user-data block for writing (a directory archive or a view
// creates "(user data)" in it); a size beyond the announced block fails with 87.
bool VFileCreateArchiveUserData(HVARCHIVE archive, uint32_t size, HVFILE* out);

// Registers a signature for a file of the open archives and sets its
// signature bit; false when no open archive holds the name.
bool SetFileSignature(const char* name, const uint8_t signature[16]);
bool VFileGetSignatureBit(const char* name);
void VFileClearFileSignatures();
