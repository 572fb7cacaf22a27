// Holding the other threads of the process still while the core writes a
// report, and reading their stacks meanwhile. Linux cannot suspend a thread
// of its own process, so each one is sent the core's reserved real-time
// signal (SIGRTMIN + 7, apart from the one the crash handler uses); its
// handler records the interrupted registers and the thread's return
// addresses (unwound from there, through code built without frame
// pointers too), then waits until it is released. A thread that blocks the
// signal, or has ended, is left as it is after a bounded wait.
//
// Everything runs without allocating or taking locks but futex words, so
// it may run from a fault handler. Slots are process-wide: at most
// kMaxHeldThreads threads are held at once, by one holder at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace Valdrex {
namespace Debug {

constexpr int kMaxHeldThreads = 100;
constexpr int kMaxHeldFrames = 64;

struct HeldThread {
    pid_t tid;
    uint64_t instructionPointer;
    uint64_t stackPointer;
    uint64_t framePointer;
    uint64_t stackExtent;             // bytes from the stack pointer to the outermost frame reached
    int frameCount;                   // return addresses from the interrupted one outward
    uint64_t frames[kMaxHeldFrames];
};

// The reserved signal.
int CoreThreadHoldSignal();

// The kernel's thread id of the caller.
pid_t CurrentThreadTid();

// Up to `capacity` thread ids of the process from /proc/self/task (the
// main thread first); the number stored.
int ListProcessThreads(pid_t* out, int capacity);

// Holds every thread but the calling one, waiting at most `timeoutMs` for
// each. The number held; their records are HeldThreadAt(0 .. count - 1).
// Another hold while one is in place holds nothing (0).
int HoldOtherThreads(uint32_t timeoutMs);
const HeldThread* HeldThreadAt(int index);
// Lets every held thread go on.
void ReleaseHeldThreads();

// The caller's own return addresses, unwound like a held thread's,
// without the frames of this call; at most `capacity`.
int UnwindOwnStack(uint64_t* out, int capacity, int skip, uint64_t* outermostFrame = nullptr);

}  // namespace Debug
}  // namespace Valdrex
