/*
 * Reads and writes the calling thread's error record, and gives the file layers one call that
 * formats a failure, sets its code and records the message.
 */
#include "core/file/file_error.h"

#include <cstdarg>
#include <cstdio>

#include "core/error/error.h"

namespace Valdrex {
namespace File {

void SetErrorCode(int32_t code) { ErrorState::Current().code = code; }
int32_t GetErrorCode() { return ErrorState::Current().code; }

ErrorState& GetErrorState() { return ErrorState::Current(); }

ErrorState& SetSystemErrorState(int32_t value) {
    ErrorState& state = ErrorState::Current();
    state.systemError = value;
    return state;
}

void SetSystemError(int32_t value) { SetSystemErrorState(value); }
int32_t GetSystemError() { return ErrorState::Current().systemError; }

void RecordFileError(int32_t code, int32_t source, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1,023 characters is cut off and the final 0 still fits, so a long path only
    // shortens the message.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    SetErrorCode(code);
    RecordError(code, message, source);
}

}  // namespace File
}  // namespace Valdrex
