// The archive library's error numbers and its one process-wide last error
// (not per thread), beside the per-thread error chain of the core library
// on which every failure also records a message ("operation - NAME -
// detail", component 4 unless stated).
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

enum VFileError : uint32_t {
    VFILE_ERROR_NONE = 0,
    VFILE_ERROR_FILE_NOT_FOUND = 2,
    VFILE_ERROR_CREATE_FROM_PARAMETERS = 3,  // "VFileCreateArchive - %s", component 1
    VFILE_ERROR_INVALID_HANDLE = 6,
    VFILE_ERROR_ALIGN_RANGE = 10,            // "IOAlignUnit::Read - Range Error", component 1
    VFILE_ERROR_SHARING_VIOLATION = 32,      // another session writes the archive
    VFILE_ERROR_END_OF_FILE = 38,
    VFILE_ERROR_NO_WRITE_CACHE_BACKUP = 82,  // writing would need a backup that cannot be made
    VFILE_ERROR_INVALID_PARAMETER = 87,
    VFILE_ERROR_FILE_IO_ERROR = 104,
    VFILE_ERROR_NOT_ARCHIVE = 108,
    VFILE_ERROR_INVALID_PARAMETERS = 110,
    VFILE_ERROR_DELTA = 131,
    VFILE_ERROR_BAD_PATHNAME = 161,
    VFILE_ERROR_FILE_INVALID = 1006,
    VFILE_ERROR_NOT_AUTHENTICATED = 1244,
    VFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    VFILE_ERROR_COPY_READ_FAILED = 2002,
    VFILE_ERROR_COPY_WRITE_FAILED = 2003,
    VFILE_ERROR_OPEN_FAILED = 2012,
    VFILE_ERROR_NOT_LOCAL = 2100,
    VFILE_ERROR_INIT_TABLE = 2200,
    VFILE_ERROR_OUT_OF_HANDLES = 2201,
};

// Component number of the archive library in the error chain.
constexpr int32_t kArchiveComponent = 4;

// Records a formatted message (at most 1024 bytes) with `code` and
// component 4 on the calling thread's chain; the last error is untouched.
void RecordArchiveError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As RecordArchiveError, and sets the process-wide last error to `code`.
void FailArchive(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the calling thread's error code word of the core error state.
void SetThreadErrorCode(int32_t code);
// Whether the calling thread's error chain holds a record from `source`
// (21: a failed download), or one with both `code` and `source`.
bool ErrorChainHasSource(int32_t source);
bool ErrorChainHasRecord(int32_t code, int32_t source);
// The same among the records newer than `depth` (an ErrorDepth taken before
// an operation), so that an older call's record decides nothing.
bool ErrorChainHasRecordSince(int32_t depth, int32_t code, int32_t source);

}  // namespace Vellio
}  // namespace Valdrex

// The process-wide last error number.
uint32_t VFileGetLastError();
void VFileSetLastError(uint32_t error);
