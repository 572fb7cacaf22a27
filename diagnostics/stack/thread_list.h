// The threads of this process, from /proc/self/task, read with plain system
// calls so that listing works inside a signal handler and while other
// threads are held (opendir would allocate).
#pragma once

#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

// Fills up to `capacity` thread ids in the kernel's order (the main thread
// first); the number stored, 0 when the list cannot be read.
int ListThreads(ThreadId* out, int capacity);

// The kernel's name of a thread of this process (at most 15 bytes);
// empty when it cannot be read.
void GetThreadName(ThreadId thread, char* out, int size);

}  // namespace Debug
}  // namespace Valdrex
