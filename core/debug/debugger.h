// Stopping into a debugger: when one is attached to the process (a tracer
// in /proc/self/status), Debugger() raises SIGTRAP so that it stops right
// there, at the failure it was called for; without one it does nothing.
#pragma once

namespace Valdrex {
namespace Debug {

// Whether a tracer (a debugger) is attached to the process.
bool IsDebuggerAttached();

// SIGTRAP when a debugger is attached; otherwise nothing.
void Debugger();

}  // namespace Debug
}  // namespace Valdrex
