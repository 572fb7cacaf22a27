// The core debug facility's own fault handler, installed by the product
// registration (unless the user default "DisableExceptionHandler" is true):
// a hardware fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) has its thread's
// registers captured in the signal handler, which then waits; an exception
// thread made at installation reports a fatal exception record ("short
// exception", with the fault's description) to the error dispatch, whose
// writers hold the other threads while they read them, and the process
// ends with exit code 1. The report is made outside the signal handler, so
// the writers may allocate. A fault of the exception thread, or a second
// one of the faulting thread, ends the process at once.
//
//   description   the exception name, then the first code's name, each
//                 after a blank: "EXC_BAD_ACCESS KERN_INVALID_ADDRESS
//                 %8.8x %8.8x" (address low and high words),
//                 "EXC_BAD_INSTRUCTION EXC_I386_INVOP", "EXC_ARITHMETIC
//                 EXC_I386_DIV", ...
#pragma once

#include <signal.h>

#include <cstddef>

namespace Valdrex {
namespace Debug {

// Installs the handler for the four fault signals (the previous actions
// are kept for UninstallFaultHandler); false when one could not be set,
// in which case none stays installed.
bool InstallFaultHandler();
void UninstallFaultHandler();

// Whether the user default "DisableExceptionHandler" of the program's
// bundle identifier is true.
bool IsFaultHandlerDisabledByUser();

// The description of a fault as the handler reports it.
void DescribeFault(int signal, int code, const void* address, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
