/*
 * Holds the process's other threads one after another and remembers the slot of each hold, so that
 * ResumeAll can release exactly those.
 */
#include "diagnostics/crash/thread_suspension.h"

#include "diagnostics/stack/thread_list.h"

namespace Valdrex {
namespace Debug {
namespace {
constexpr uint32_t kHoldTimeoutMs = 100;
}

void ThreadSuspension::SuspendOtherThreads(const ThreadId* exempt, int exemptCount) {
    // Releases an earlier suspension first, since its slots would otherwise be overwritten and
    // never released.
    ResumeAll();
    ThreadId threads[kMaxHeldThreads];
    const int count = ListThreads(threads, kMaxHeldThreads);
    const ThreadId self = CurrentThreadId();
    for (int i = 0; i < count; ++i) {
        if (threads[i] == self) continue;
        bool skip = false;
        for (int j = 0; j < exemptCount && !skip; ++j) skip = exempt[j] != 0 && exempt[j] == threads[i];
        if (skip) continue;
        const int slot = HoldThread(threads[i], kHoldTimeoutMs);
        if (slot >= 0) m_slots[m_count++] = slot;
    }
}

void ThreadSuspension::ResumeAll() {
    for (int i = 0; i < m_count; ++i) ReleaseThread(m_slots[i]);
    // With the count at 0, a second call, such as the destructor's, releases nothing twice.
    m_count = 0;
}

}  // namespace Debug
}  // namespace Valdrex
