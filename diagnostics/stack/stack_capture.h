// Capturing a thread's stack as return addresses. The walk follows frame
// pointers (the saved frame pointer at [fp], the return address at [fp+8]),
// every word read through ReadMemory so that a broken chain ends the walk
// instead of faulting. A frame whose return address is the kernel's signal
// return trampoline continues in the interrupted code, with the registers
// of the signal frame that lies above it. Code built without frame pointers
// (the C library among it) breaks such a chain early; then the unwinder
// library, which follows the unwind tables, serves as the fallback, and
// whichever walk reaches deeper is kept.
//
// Another thread is walked only while it stands still, since once it goes
// on it overwrites the frames its registers lead to: a thread that is not
// held already is held for the walk and walks its own stack in the hold
// handler.
//
// Async-signal-safe, and never asks the dynamic loader (whose lock a held
// thread may own): the unwinder steps only through the images whose unwind
// tables the module snapshot handed it (diagnostics/stack/modules.h), and
// stops at any other address. LoadUnwinder must have run before (it loads
// the library and registers the tables); without it the frame-pointer walk
// stands alone.
#pragma once

#include <cstdint>

#include "core/debug/thread_hold.h"
#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

// Stores up to `capacity` frames of `thread`, after skipping `skip` frames;
// the number stored. For the calling thread frame 0 is the return address
// into the caller of CaptureStack; for another thread frame 0 is where the
// thread was stopped. 0 for capacity 0 or thread 0; a thread whose
// registers cannot be read gives one frame of zeros.
//
// A longer stack keeps its innermost and outermost frames: with
// k = 0.75 x capacity (rounded down) the first capacity - k frames stay,
// and the last k places roll so that they hold the outermost frames.
int CaptureStack(ThreadId thread, int skip, StackFrame* frames, int capacity);

// The same from a known context (a held thread's, a fault's).
int CaptureStackFromContext(const ucontext_t* context, int skip, StackFrame* frames, int capacity);

// Only the frame-pointer walk, or only the unwinder, for tests and for
// callers that need a cheap, repeatable sample.
int CaptureStackFramePointers(ThreadId thread, int skip, StackFrame* frames, int capacity);
int CaptureStackUnwinder(ThreadId thread, int skip, StackFrame* frames, int capacity);

// Loads the unwinder library; false when it is not available (the frame
// pointer walk then stands alone).
bool LoadUnwinder();

// Hands the unwinder the .eh_frame_hdr search table of an image whose code
// lies in [codeStart, codeEnd): `entries` pairs of 4-byte offsets from
// `header`, at `table`. A handle, or null when the unwinder is not loaded.
// For the module snapshot.
void* RegisterUnwindTable(uint64_t codeStart, uint64_t codeEnd, uint64_t header, uint64_t table, uint64_t entries);
// The unwinder forgets a table (its image was unloaded), or takes a
// forgotten one back (the same image at the same place again).
void CancelUnwindTable(void* handle);
void ReregisterUnwindTable(void* handle);

// Keeps frames the way CaptureStack does, for walks of unknown length.
class FrameStore {
public:
    FrameStore(StackFrame* frames, int capacity);
    void Add(const StackFrame& frame);
    int Count() const;

private:
    StackFrame* m_frames;
    int m_capacity;
    int m_fixed;  // capacity - k: the innermost frames that stay
    int m_stored = 0;
};

}  // namespace Debug
}  // namespace Valdrex
