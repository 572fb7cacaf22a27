// Stacks, modules and registers as the text of a crash report. Every dump
// writes through a caller's append function, piece by piece, and builds its
// lines in fixed buffers (a line that does not fit is cut), so dumps run in
// a crash handler while the other threads are held.
//
//   stack line   "%3u 0x%08X" index and address, then ` "<module>"` padded
//                to 36 characters, then " <symbol>" and " + <offset>"
//   module line  "0x%08X - 0x%08X" first and last address, ` "<module>"`
//                padded to 36, " (<version>)" padded to 11,
//                " <UUID in 8-4-4-4-12 hex>", ` "<path>"`
//   stack dump   `Thread 0x%08X "<name>"`, one stack line per frame, a line
//                "...<skipped N frames>..." where indices jump, and with
//                modules "\nModules\n" and the frames' module lines
// Addresses have at least eight hexadecimal digits and as many more as
// they need.
#pragma once

#include <cstddef>

#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

constexpr int kDumpFrames = 50;

// One stack line (without the line end) into `out`.
void FormatFrameLine(const StackFrame& frame, char* out, size_t size);
// One module line (without the line end) into `out`.
void FormatModuleLine(const ModuleInfo& module, char* out, size_t size);

void DumpStack(ThreadId thread, const StackFrame* frames, int count, AppendFunction append, void* context,
               bool withModules);
// Captures up to 50 frames (skipping `skip`, and this call itself for the
// calling thread) and dumps them; nothing for thread 0.
void DumpThread(ThreadId thread, AppendFunction append, void* context, int skip, bool withModules);
// DumpThread of every thread but `excluded` (0 excludes none), "\n\n"
// between two threads.
void DumpAllThreads(AppendFunction append, void* context, ThreadId excluded);
// One module line per loaded image, each followed by "\n".
void DumpModules(AppendFunction append, void* context);
// The integer registers, then the SSE registers, as two blocks, each only
// when it could be read; nothing for thread 0.
void DumpRegisters(ThreadId thread, AppendFunction append, void* context);

}  // namespace Debug
}  // namespace Valdrex
