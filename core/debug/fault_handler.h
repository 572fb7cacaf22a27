// The core debug facility's own fault handler, installed by the product
// registration (unless the user default "DisableExceptionHandler" is true):
// a hardware fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) holds the other
// threads, captures the faulting thread's registers and reports a fatal
// exception record ("short exception", with the fault's description) to
// the error dispatch, which writes the reports and ends the process with
// exit code 1. A fault while one is handled ends the process at once.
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
