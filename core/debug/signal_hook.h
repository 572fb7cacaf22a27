// The core library's signal hook: handlers for SIGINT, SIGILL, SIGFPE,
// SIGBUS and SIGSEGV that hand the signal, the interrupted instruction's
// address and the registers to one callback, and the exception log line
// for it. Installed all or nothing; removal restores the previous actions.
// The crash handler of the diagnostics module takes these signals in the
// program; nothing in a run installs this hook.
//
//   kind names   0 "no exception", 1 "unknown exception", 2 "illegal
//                instruction", 3 "memory access violation", 4 "divide by
//                zero", 5 "floating-point exception", 6 "interrupt/break"
#pragma once

#include <cstdint>
#include <string>

#include "core/debug/error_dispatch.h"

namespace Valdrex {
namespace Debug {

using SignalCallback = void (*)(int kindIndex, int signal, uint64_t address, const RegisterRecord* registers);

// With a callback (nothing changes when one is installed already), or null
// to restore the saved actions. False when the handlers could not be set.
bool SetSignalHandler(SignalCallback callback);

// The kind index of a signal and the name of a kind index.
int SignalKindIndex(int signal);
const char* ExceptionKindName(int kindIndex);

// The interrupted instruction address of the last hooked signal, which the
// thread dump reports; settable for tests.
uint64_t GetExceptionAddress();
void SetExceptionAddress(uint64_t address);

// Writes the exception block to "Exceptions.log" through the core log.
void LogException(int kindIndex, uint32_t code, uint64_t address, const RegisterRecord* registers);

// The text LogException writes.
std::string FormatExceptionLog(int kindIndex, uint32_t code, uint64_t address, const RegisterRecord* registers);

}  // namespace Debug
}  // namespace Valdrex
