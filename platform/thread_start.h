// The threads the platform layer starts for itself (the waiter that
// collects a spawned child). The program starts every thread of its own
// through the core thread module (core/thread/thread.h), whose start hook
// gives each thread what the crash handler needs to report it (an alternate
// signal stack, so that an overflow on it is reported too). The platform
// layer lies below the core and cannot call it, so the core installs its
// starter here when it initialises; until then (and in programs without the
// core) a plain detached thread is started.
#pragma once

namespace Platform {

// Starts `entry(argument)` on a detached thread named `name`; false when no
// thread could be made (then `entry` never runs).
using DetachedThreadStarter = bool (*)(void (*entry)(void* argument), void* argument, const char* name);

// Installs the starter (null: plain threads again). The core sets it once.
void SetDetachedThreadStarter(DetachedThreadStarter starter);

// Starts a detached thread through the installed starter.
bool StartDetachedThread(void (*entry)(void* argument), void* argument, const char* name);

}  // namespace Platform
