// How the file layers leave their failures in the calling thread's last
// error: the code word, the system-error word and a message record with the
// layer's source number.
#pragma once

#include "core/error/error.h"

#include <cstdint>

namespace Valdrex {
namespace File {

void SetErrorCode(int32_t code);
int32_t GetErrorCode();

// The calling thread's error record, and its system-error word.
ErrorState& GetErrorState();
void SetSystemError(int32_t value);
int32_t GetSystemError();

// Sets the code word and records the formatted message (1,024 bytes) with
// that code and `source` (an ErrorSource of core/error/error.h).
void RecordFileError(int32_t code, int32_t source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace File
}  // namespace Valdrex
