// The record of one fatal event that the crash handler hands to its one
// callback: what happened (kind and description), the thread it concerns
// and, where the event carries them, its frames. The texts and frames live
// in the handler's buffers and are valid during the callback only.
#pragma once

#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

struct CrashInfo {
    const char* kind = "";         // "EXC_BAD_ACCESS", "SIGTERM [HANG]", a C++ type name ...
    const char* description = "";  // "KERN_INVALID_ADDRESS at 0x00000000" ...
    ThreadId thread = 0;           // the thread of interest; 0 for none
    const StackFrame* frames = nullptr;
    int frameCount = 0;
};

// The callback's answer: 0 handled, > 0 pass the event on (the previous
// handler or the default action), < 0 fail hard. The crash reporter's
// callback never returns.
using CrashCallback = int (*)(const CrashInfo* info);

}  // namespace Debug
}  // namespace Valdrex
