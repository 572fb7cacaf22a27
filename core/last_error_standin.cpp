/*
 * Keeps an error code, a system error and a message text in thread-local storage, so each thread
 * reads back only what it stored itself.
 */
#include "core/last_error.h"
#include <string>
namespace Valdrex {
namespace File {
namespace { thread_local int32_t t_code = 0, t_sys = 0; thread_local std::string t_msg; }
void SetLastErrorCode(int32_t code) { t_code = code; }
int32_t GetLastError() { return t_code; }
void SetLastSystemError(int32_t v) { t_sys = v; }
int32_t GetLastSystemError() { return t_sys; }
void RecordLastErrorMessage(int32_t, const char* message, int32_t) { t_msg = message; }
const char* GetLastErrorMessageForTesting() { return t_msg.c_str(); }
}
}
