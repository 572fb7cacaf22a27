// The per-thread texts of the log library: the time and thread id of a
// statement, and the calling thread's state value copied into its entries.
#pragma once

#include <cstdint>

namespace hcy {
namespace log {

// Current UTC time as "YYYY-MM-DD HH:MM:SS.ffffff" (26 characters). The
// text lives in a buffer of the calling thread, valid until its next call.
const char* FormatTime();

// The calling thread's system handle as "0x" and lower-case hex digits
// ("{Not-any-thread}" for a null handle), in a buffer of the calling
// thread, valid until its next call.
const char* FormatThreadId();

// Writes the 26-character time text of a timestamp (nanoseconds since
// 2000-01-01 UTC) and a terminating NUL into `out`.
void WriteTimeText(int64_t timestamp, char (&out)[27]);

// The calling thread's state value, created with 0 on first use.
int32_t* CurrentThreadState();

// Forgets the calling thread's time and thread id texts and its state.
void ReleaseThreadTexts();

}  // namespace log
}  // namespace hcy
