// Creating an empty archive: in a new file on disk or inside a file already
// open, optionally behind a block of user data. Only the user-data header
// and the archive header reach the disk now; the archive is open for
// writing from the start and its tables and special files are written when
// it is closed (WriteArchiveChanges).
//
// Versions: 1 (44-byte header) by default; 3 (208 bytes) with wantV3 or an
// MD5 chunk size above 0, which becomes the header's chunk size. With user
// data of s bytes the header stands at the first multiple of 512 at or
// after the 12-byte user-data header and its data, grown by room for the
// chunk MD5s of that area when the chunk size is below that position.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

struct CreateParams {
    uint32_t sectorSize = 0x4000;
    uint32_t createWord = 0;  // no effect
    uint8_t compressTables = 0;
    uint8_t wantV3 = 0;
    int32_t chunkSize = 0;
    uint8_t setFileSize = 1;
    uint64_t minimumFileSize = 0;
};

// The seven words of a preallocation request: length low and high, status
// (1 not made, 2 made), two words that a 64-bit build cannot use for the
// progress callback and its value (left alone), the block size of a zero
// fill, and the core layer's flag byte.
struct PreallocationRecord {
    uint32_t words[7] = {0, 0, 1, 0, 0, 1000000, 0};
};

struct CreateArchiveRecord {
    int32_t priority = 0;
    int32_t userDataSize = 0;
    uint32_t diskOpenFlags = 0;
    CreateParams params;
    PreallocationRecord preallocation;
};

// Writes the user-data header of `size` bytes at position 0 of the
// archive's file and places the archive header behind it; false for user
// data with a chunk size from 1 to 511, or when the write fails.
bool WriteUserDataHeader(VellioArchive* archive, uint32_t size);

// A new file at the path (failing when it exists; flag 1 truncates one) on
// a plain stack (0x20 adds the serialising layer).
HVFILE CreateNewArchiveFile(const char* path, uint32_t flags);

// Makes the file at the path with the core open flags: with 0x2000 or
// 0x4000 preallocated to the record's length (fast, else by zero fill, as
// the flags allow), otherwise opened and closed at once. The record's
// status word says 2 when the file was made, else 1.
bool CreateOrPreallocateFile(const char* path, uint32_t diskOpenFlags, PreallocationRecord* record);

}  // namespace Vellio
}  // namespace Valdrex

void VFileInitCreateParams(Valdrex::Vellio::CreateParams* params);
void VFileInitCreateArchiveRecord(Valdrex::Vellio::CreateArchiveRecord* record);
void InitPreallocationRecord(Valdrex::Vellio::PreallocationRecord* record);

// Last error 110 "VFileCreateArchive - VFILE_ERROR_INVALID_PARAMETERS -
// path" when the file cannot be made or the archive not set up (the file is
// deleted again). Without parameters: sector size 4096, version 1.
bool VFileCreateArchive(const char* path, int32_t priority, int32_t userDataSize, HVARCHIVE* out,
                        const Valdrex::Vellio::CreateParams* params);
bool VFileCreateArchiveInFile(HVFILE file, const char* name, int32_t priority, int32_t userDataSize, HVARCHIVE* out,
                              const Valdrex::Vellio::CreateParams* params);
// The disk open flags (| 0x407) make the file first (CreateOrPreallocateFile;
// with 0x2000 or 0x4000 it is preallocated to the record's length, and the
// archive is then written into it without truncating); any failure sets
// thread error code 3 and records "VFileCreateArchive - path".
bool VFileCreateArchiveEx(const char* path, HVARCHIVE* out, Valdrex::Vellio::CreateArchiveRecord* record);
