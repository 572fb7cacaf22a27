// Reading another thread's registers and holding threads still. Linux has
// no call that reads the registers of a running thread of the own process,
// nor one that suspends it; instead the thread is sent a reserved real-time
// signal, whose handler copies the interrupted context into a slot and
// waits there until the slot is released. While it waits the thread is held
// still, which is what a crash report needs of every thread but the one
// that writes it, and its context is the start of its stack walk.
//
// Everything here is async-signal-safe: it may run in a signal handler or
// while other threads are held (no allocation, no locks but futex words).
// Holding waits a bounded time, since a thread that blocks the signal never
// answers. Slots are process-wide; at most kMaxHeldThreads threads are held
// at once.
#pragma once

#include <ucontext.h>

#include <cstdint>

#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

constexpr int kMaxHeldThreads = 256;

struct ThreadRegisters {
    // The interrupted context; its fpregs pointer is not valid in a copy,
    // the floating-point state is in fpState instead.
    ucontext_t context;
    _libc_fpstate fpState;
    bool hasFpState;
};

// The reserved signal: SIGRTMIN + 6, clear of the ones glibc keeps for itself.
int ThreadHoldSignal();

// Installs the reserved signal's handler (once; later calls only answer).
bool InstallThreadHoldSignal();

// Work a thread does in the handler on its own interrupted context before
// it counts as held. Its stack can be walked there without waiting for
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
