// The vocabulary of stack capture and crash reports: one frame of a walked
// stack, the thread it belongs to, and the text sink every dump writes to.
// A thread is named by its kernel thread id (what /proc/self/task lists);
// 0 names no thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace Valdrex {
namespace Debug {

using ThreadId = pid_t;

struct StackFrame {
    uint64_t returnAddress = 0;
    uint64_t framePointer = 0;
    uint64_t stackPointer = 0;
    // Depth in the walked stack, 0 innermost. Frames kept from a longer stack
    // keep their depth, so a gap in the indices shows frames left out.
    uint32_t index = 0;
};

// Receives dump text piece by piece; `text` is valid for the call only.
using AppendFunction = void (*)(void* context, const char* text);

// The calling thread's kernel id.
ThreadId CurrentThreadId();

}  // namespace Debug
}  // namespace Valdrex
