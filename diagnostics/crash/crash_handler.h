// The crash handler: turns every fatal event of the process into one
// CrashInfo handed to one callback, while the other threads are held still.
//
//   hardware faults   SIGSEGV, SIGBUS, SIGILL and SIGFPE raised by the kernel
//                     for the faulting instruction. The faulting thread (on its
//                     alternate signal stack) only hands the fault to the
//                     "Exception Handler" thread and waits for its answer; when
//                     that thread is the one that faulted, the "Fatal Exception
//                     Handler" thread answers. The callback runs there.
//   other signals     SIGTRAP, SIGSYS, and the four above when a process sent
//                     them: the handler on the thread that got the signal.
//   SIGINT, SIGQUIT,  blocked in the main thread from load time on, so every
//   SIGABRT, SIGTERM  later thread inherits the mask, and taken by the "Async
//                     Signal Handler" thread (sigwaitinfo). One sent by another
//                     process first samples the main thread's stack for up to
//                     a second to tell a hang. Each is handled on its first
//                     delivery (a SIGTERM without a hang is ignored) and takes
//                     its default action on the next. Until the handler is
//                     installed (or when installation is disabled) they take
//                     their default action at once.
//   std::terminate    uncaught C++ exceptions: the exception's type and what().
//
// A second event while one is handled is not reported. Installing again only
// replaces the callback: the threads, the alternate stacks and the 16 MiB
// reserve (given back at the first event, so a crash in low memory still has
// room) are made once per process; a forked child installs its own.
// Every thread the core starts after installation gets its own alternate
// signal stack through the core's thread-start hook (threads running at
// installation get one when they are visited then), so that a stack
// overflow still reaches the fault handler.
//
// Handling never asks the dynamic loader, whose lock the held thread may
// own: symbols, modules and unwind tables come from the module snapshot
// (diagnostics/stack/modules.h), taken at installation and refreshed by the
// "Async Signal Handler" thread between signals when images were loaded.
// Installation is skipped under a debugger (a tracer in /proc/self/status)
// and when the user preference "DisableExceptionHandler" is true (the
// preferences file named after the main bundle's identifier).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "diagnostics/crash/crash_info.h"

namespace Valdrex {
namespace Debug {

// Installs all handlers with `callback` (ignored when null).
void InstallCrashHandler(CrashCallback callback);

// Whether this process has the handler installed.
bool IsCrashHandlerInstalled();

// The main thread's event loop went round once. A main thread that does so
// while a signal's hang check watches it is not hung, whatever its stack
// shows: waiting for its next event it shows the same frames each time.
// Async-signal-safe; the event loop calls it once a turn.
void NoteMainLoopTurn();

// The "Exception Handler" thread; 0 before installation.
ThreadId GetExceptionHandlerThread();

// The first thread whose stack holds a return address inside the function
// at `functionAddress`; 0 when none does.
ThreadId FindThreadInFunction(uint64_t functionAddress);

// The sender of a signal: its executable's file name, else its command
// name; empty when the process is gone.
void GetProcessName(pid_t pid, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
