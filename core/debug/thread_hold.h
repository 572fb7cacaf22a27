// Holding other threads of the process still, and reading their registers
// and stacks meanwhile: the one mechanism behind the core's report writers
// and the crash handler. Linux cannot suspend a thread of its own process,
// nor read a running thread's registers, so the thread is sent a reserved
// real-time signal, whose handler copies the interrupted context into a
// slot (and runs the holder's work on it) and waits there until the slot
// is released. While it waits the thread is held still, and its context is
// the start of its stack walk.
//
// Everything here is async-signal-safe: it may run in a signal handler or
// while other threads are held (no allocation, no locks but futex words).
// Holding waits a bounded time, since a thread that blocks the signal, or
// has ended, never answers. Slots are process-wide; at most
// kMaxHeldThreads threads are held at once.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace Valdrex {
namespace Debug {

// A thread is named by its kernel thread id (what /proc/self/task lists).
using ThreadId = pid_t;

constexpr int kMaxHeldThreads = 256;
constexpr int kMaxHeldFrames = 64;

struct ThreadRegisters {
    // The interrupted context; its fpregs pointer is not valid in a copy,
    // the floating-point state is in fpState instead.
    ucontext_t context;
    _libc_fpstate fpState;
    bool hasFpState;
};

// The calling thread's kernel id.
ThreadId CurrentThreadId();
inline pid_t CurrentThreadTid() { return CurrentThreadId(); }

// Up to `capacity` thread ids of the process from /proc/self/task (the
// main thread first), read with plain system calls; the number stored.
int ListProcessThreads(pid_t* out, int capacity);

// The reserved signal: SIGRTMIN + 6, clear of the ones glibc keeps for
// itself and of the crash report's time-out (SIGRTMIN + 7).
int ThreadHoldSignal();

// Installs the reserved signal's handler (once; later calls only answer).
bool InstallThreadHoldSignal();

// Work a thread does in the handler on its own interrupted context (the
// held registers' copy of it, without the floating-point state) before it
// counts as held. Its stack can be walked there without waiting for
// anything the held thread might own.
using HeldThreadWork = void (*)(const ucontext_t* context, void* argument);

// Sends `tid` the signal and waits at most `timeoutMs` for it to stop in
// the handler (once the thread has answered, for as long as `work` takes).
// The slot (>= 0), or -1 when the thread ended, blocks the signal, did not
// answer in time or no slot is free; in that case `work` did not run.
int HoldThread(ThreadId tid, uint32_t timeoutMs, HeldThreadWork work = nullptr, void* argument = nullptr);

// Lets a held thread go on and frees its slot.
void ReleaseThread(int slot);

// Records the context of a thread stopped some other way (a faulting thread
// that waits in its fault handler for the exception thread's answer), so
// that its registers are found like a held thread's. Freed with
// ReleaseThread, which then wakes nothing.
int RegisterStoppedThread(ThreadId tid, const ucontext_t* context);

// The registers of a held or registered thread; false for any other.
bool GetHeldThreadRegisters(ThreadId tid, ThreadRegisters* out);

// A held or registered thread's registers, else those of a brief hold of
// the thread (50 ms at most). False for the calling thread and on failure.
bool GetThreadRegisters(ThreadId tid, ThreadRegisters* out);

// A whole hold for the report writers: every thread but the calling one,
// each with its interrupted registers and its return addresses (unwound
// in the thread itself, through code built without frame pointers too).
struct HeldThread {
    pid_t tid;
    uint64_t instructionPointer;
    uint64_t stackPointer;
    uint64_t framePointer;
    uint64_t stackExtent;             // bytes from the stack pointer to the outermost frame reached
    int frameCount;                   // return addresses from the interrupted one outward
    uint64_t frames[kMaxHeldFrames];
};

// Holds every thread but the calling one, waiting at most `timeoutMs` for
// each. The number held; their records are HeldThreadAt(0 .. count - 1).
// Another whole hold while one is in place holds nothing (0).
int HoldOtherThreads(uint32_t timeoutMs);
const HeldThread* HeldThreadAt(int index);
// Lets every thread of the whole hold go on.
void ReleaseHeldThreads();

// The caller's own return addresses, unwound like a held thread's,
// without the frames of this call; at most `capacity`.
int UnwindOwnStack(uint64_t* out, int capacity, int skip, uint64_t* outermostFrame = nullptr);

// When on, a thread without an alternate signal stack gets one (256 KiB,
// never freed) the next time it is held, so that a later stack overflow
// can still be reported from its fault handler.
void SetGiveAlternateStacks(bool on);

// Gives the calling thread an alternate signal stack when it has none.
void EnsureAlternateSignalStack();

// For the core's thread-start hook: gives the calling thread its own
// alternate signal stack of the handler's size (in place of a smaller one
// it may have, which is kept to be put back); a token for
// TakeBackAlternateSignalStack, null when nothing was changed.
void* GiveAlternateSignalStack();
// Puts the thread's former alternate stack back and frees the one given.
void TakeBackAlternateSignalStack(void* token);

}  // namespace Debug
}  // namespace Valdrex
