// Holding every other thread of the process still while a crash is
// handled, and letting them go again: each thread listed in /proc/self/task
// is held with the core's reserved signal (core/debug/thread_hold.h) but
// the exempt ones (the handling thread, the exception handler threads, a
// faulting thread that already waits). A thread that does not answer in
// time (it blocks the signal, or has ended) is left as it is.
// Async-signal-safe; one suspension at a time.
#pragma once

#include "core/debug/thread_hold.h"
#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

class ThreadSuspension {
public:
    ThreadSuspension() = default;
    ~ThreadSuspension() { ResumeAll(); }
    ThreadSuspension(const ThreadSuspension&) = delete;
    ThreadSuspension& operator=(const ThreadSuspension&) = delete;

    // Holds every thread but the calling one and `exempt` (0 entries are ignored).
    void SuspendOtherThreads(const ThreadId* exempt, int exemptCount);
    void ResumeAll();
    int HeldCount() const { return m_count; }

private:
    int m_slots[kMaxHeldThreads];
    int m_count = 0;
};

}  // namespace Debug
}  // namespace Valdrex
