/*
 * Decides when a repeating request may run again. IsDue reports true once, when the interval has
 * passed or RunNow asked for it, and then stays false until AfterRun clears the mark and restarts
 * the interval. Times are kept in microseconds, while callers pass milliseconds.
 */
#include "agent/policy/policy.h"

#include "core/time/time.h"

#include <algorithm>
#include <atomic>

namespace Agent {
namespace {

std::atomic<MicrosecondClock> g_clock{nullptr};

}  // namespace

void SetPolicyClock(MicrosecondClock clock) { g_clock.store(clock); }

uint64_t PolicyNow() {
    // Loaded once, so the null test and the call see the same pointer.
    const MicrosecondClock clock = g_clock.load();
    return clock != nullptr ? clock() : Valdrex::Time::NowMicroseconds();
}

uint64_t Policy::IntervalFromMs(uint32_t ms) {
    return ms <= 100 ? uint64_t{100000} : static_cast<uint64_t>(ms) * 1000;
}

Policy::Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs)
    : m_lastRun(PolicyNow()), m_interval(IntervalFromMs(intervalMs)), m_message(message) {}

bool Policy::IsDue(uint64_t now, uint32_t& remainingMs) {
    remainingMs = static_cast<uint32_t>(std::min<uint64_t>(m_interval / 1000, UINT32_MAX));
    if (m_due) return false;
    if (!m_runNow && now - m_lastRun <= m_interval) {
        // With a 1000 ms interval and 300 ms gone, 700 remain.
        remainingMs = static_cast<uint32_t>((m_interval - (now - m_lastRun)) / 1000);
        return false;
    }
    m_due = true;
    return true;
}

void Policy::RunNow() {
    const uint64_t now = PolicyNow();
    // Avoids an unsigned wrap when the clock is still below one interval.
    if (now < m_interval) m_lastRun = 0;
    else m_lastRun = std::min(m_lastRun, now - m_interval);
    // Needed besides the backdating, because IsDue still waits when exactly one interval has
    // passed.
    m_runNow = true;
}

bool Policy::RunIfIdleFor(uint32_t ms) {
    const uint64_t now = PolicyNow();
    if (m_due || now - m_lastRun <= static_cast<uint64_t>(ms) * 1000) return true;
    RunNow();
    return false;
}

void Policy::SetInterval(uint32_t ms) {
    const uint32_t v = std::max<uint32_t>(ms, 100);
    const uint64_t interval = static_cast<uint64_t>(v) * 1000;
    // Going from 60 s to 5 s after 10 s idle makes the policy due at once.
    if (m_interval > interval) RunIfIdleFor(v);
    m_interval = interval;
}

void Policy::AfterRun() {
    m_lastRun = PolicyNow();
    m_due = false;
    m_runNow = false;
    if (m_message) m_message->Reset();
}

}  // namespace Agent
