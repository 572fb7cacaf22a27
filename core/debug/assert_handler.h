// The core library's assertion handling: a replaceable handler that the
// library's assertions call, and the default one, which writes the failure
// to standard error and to "Errors/Assert.log" beside the program (when
// that folder can be trusted, else in the user's cache; a planted file is
// never written: core/debug/report_folder.h),
// stops into an attached debugger and aborts. While one assertion is
// handled, another is ignored.
//
//   line  "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n"
//         (UTC time, the file without its registered source prefix, line,
//         expression, message)
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Debug {

using AssertHandler = void (*)(const char* expression, const char* message, const char* file, int32_t line);

void SetAssertHandler(AssertHandler handler);
void AssertionFailed(const char* expression, const char* file, int32_t line);
void AssertionFailed(const char* expression, const char* message, const char* file, int32_t line);
[[noreturn]] void DefaultAssertHandler(const char* expression, const char* message, const char* file, int32_t line);

// The default handler's line, without writing it (for tests).
void FormatAssertLine(const char* expression, const char* message, const char* file, int32_t line, int64_t utcSeconds,
                      char* out, size_t size);

// Writes `text` (when not null) to standard error, stops into an attached
// debugger and aborts.
[[noreturn]] void Fatal(const char* text);

// Formats into 4096 bytes and calls `function` with the text.
void FormatAndCall(void (*function)(const char* text), const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Debug
}  // namespace Valdrex
