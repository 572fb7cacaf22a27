// Agent::Policy: a message with an interval. The scheduler runs its message
// when the interval has passed since the last run, or at once when it was
// made due by RunNow (every new policy starts so). Intervals are given in
// milliseconds and kept in microseconds; up to 100 ms counts as 100 ms, and
// 4294967295 means "on demand" (about 49.7 days). All fields are read and
// written under the policy handler's lock.
#pragma once

#include "agent/common/scoped.h"
#include "agent/message/base_message.h"

#include <cstdint>

namespace Agent {

// The scheduler's microsecond clock (the core's by default); tests install
// their own. Not thread-safe to change while a scheduler runs.
using MicrosecondClock = uint64_t (*)();
void SetPolicyClock(MicrosecondClock clock);
uint64_t PolicyNow();

constexpr uint32_t kOnDemandMs = 4294967295u;

class Policy : public Valdrex::Lock::RefCounted {
public:
    Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs);
    explicit Policy(const Scoped<BaseMessage>& message) : Policy(message, 100) {}

    // Used by the scan: true (and marked due) when the policy should run;
    // `remainingMs` is what is left of its interval.
    bool IsDue(uint64_t now, uint32_t& remainingMs);
    void RunNow();
    // True (nothing changed) when due already or run within `ms`; else RunNow.
    bool RunIfIdleFor(uint32_t ms);
    void SetInterval(uint32_t ms);
    // After the message ran: the run time, not due, the message reset.
    void AfterRun();

    bool Due() const { return m_due; }
    bool RunNowSet() const { return m_runNow; }
    uint64_t LastRun() const { return m_lastRun; }
    uint64_t IntervalUs() const { return m_interval; }
    const Scoped<BaseMessage>& Message() const { return m_message; }

    static uint64_t IntervalFromMs(uint32_t ms);

private:
    bool m_due = false;
    bool m_runNow = true;
    uint64_t m_lastRun;
    uint64_t m_interval;
    Scoped<BaseMessage> m_message;
};

}  // namespace Agent
