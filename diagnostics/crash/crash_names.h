// The names and descriptions of fatal events in a crash record. Hardware
// faults, which the exception handler threads take, use the exception
// vocabulary ("EXC_BAD_ACCESS" with "KERN_INVALID_ADDRESS at 0x..."), other
// signals the signal names ("SIGTERM", "Terminated"). Addresses are written
// with at least eight hexadecimal digits. All functions write into the
// caller's buffer, cut at its end, and are async-signal-safe.
#pragma once

#include <signal.h>

#include <cstddef>

namespace Valdrex {
namespace Debug {

// "SIGHUP" ... "SIGTERM" and the other Linux names; the number for others.
void SignalName(int signal, char* out, size_t size);

// The system's text for the signal; for SIGILL, SIGFPE, SIGBUS and SIGSEGV
// followed by " at 0x%08X" with the fault address.
void SignalDescription(int signal, const siginfo_t* info, char* out, size_t size);

// Whether the kernel raised the signal for a fault of the instruction
// stream (as opposed to one sent by a process or by raise).
bool IsHardwareFault(int signal, const siginfo_t* info);

// Exception kind and description of a hardware fault:
//   SIGSEGV, SIGBUS  EXC_BAD_ACCESS       "KERN_INVALID_ADDRESS at 0x..." (unmapped),
//                                         "KERN_PROTECTION_FAILURE at 0x..." (no access)
//   SIGILL           EXC_BAD_INSTRUCTION  "EXC_I386_INVOP"
//   SIGFPE           EXC_ARITHMETIC       "EXC_I386_DIV", "EXC_I386_INTO", "EXC_I386_SSEEXTERR"
// any other code gives "0x%016llX" with it.
void ExceptionName(int signal, char* out, size_t size);
void ExceptionDescription(int signal, const siginfo_t* info, char* out, size_t size);

// Whether a signal carries the pid of a sending process.
bool SentByProcess(const siginfo_t* info);

}  // namespace Debug
}  // namespace Valdrex
