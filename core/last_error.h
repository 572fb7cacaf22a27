// Stand-in for the per-thread last error until the core text module lands.
#pragma once
#include <cstdint>
namespace Valdrex {
namespace File {
void SetLastErrorCode(int32_t code);
int32_t GetLastError();
void SetLastSystemError(int32_t v);
int32_t GetLastSystemError();
void RecordLastErrorMessage(int32_t code, const char* message, int32_t source);
const char* GetLastErrorMessageForTesting();
}
}
