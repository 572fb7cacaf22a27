/*
 * Forwards error codes to the last-error store and, in RecordFileError, formats a message to be
 * recorded with its code and source.
 */
#include "core/file_error.h"

#include <cstdarg>
#include <cstdio>

#include "core/last_error.h"

namespace Valdrex {
namespace File {

void SetErrorCode(int32_t code) { SetLastErrorCode(code); }
int32_t GetErrorCode() { return GetLastError(); }

void SetSystemError(int32_t value) { SetLastSystemError(value); }
int32_t GetSystemError() { return GetLastSystemError(); }

void RecordFileError(int32_t code, int32_t source, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut, and the result is still terminated.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    SetErrorCode(code);
    RecordLastErrorMessage(code, message, source);
}

}  // namespace File
}  // namespace Valdrex
