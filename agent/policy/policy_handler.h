// Agent::PolicyHandler: the schedule of the "Policy Handler Thread": every
// policy under its key, the scan that finds the due ones and tells the
// worker how long it may sleep, and the wake event that anyone signals to
// make the worker look again (a new policy, a shortened interval, a policy
// made due, a posted work item, stop). Every operation takes the handler's
// recursive lock; no callback runs while it is held, so it is taken last.
#pragma once

#include "agent/common/scoped.h"
#include "agent/policy/policy.h"
#include "agent/policy/policy_key.h"
#include "core/lock/event.h"
#include "core/lock/mutex.h"

#include <map>
#include <vector>

namespace Agent {

// Orders due policies by last run + interval, the most overdue first.
void SortByDueTime(std::vector<Scoped<Policy>>& policies);

class PolicyHandler : public Valdrex::Lock::RefCounted {
public:
    PolicyHandler();
    ~PolicyHandler() override;

    // Replaces (and releases) a policy held under the key; wakes the worker.
    void Register(const PolicyKey& key, const Scoped<Policy>& policy);
    Scoped<Policy> Find(const PolicyKey& key);
    void SetInterval(const PolicyKey& key, uint32_t ms);
    void RunNow(const PolicyKey& key);
    void Remove(const PolicyKey& key);
    // Drops every policy. Policies hold messages that hold resources and
    // operations that hold this handler: the owner breaks the cycle here
    // once nothing runs any more.
    void Clear();
    // Appends the due policies in key order and computes the wait.
    void DueList(std::vector<Scoped<Policy>>& out);
    // Milliseconds the worker may sleep after the last scan.
    uint32_t Wait();

    void Wake() { Valdrex::Lock::SignalEvent(m_wake); }
    // The worker's sleep: until the wait has passed or someone woke it.
    bool Sleep(uint32_t ms) { return Valdrex::Lock::TimedWaitEvent(ms, m_wake); }

private:
    uint32_t m_wait = 100;
    std::map<PolicyKey, Scoped<Policy>> m_policies;
    Valdrex::Lock::Event m_wake;
    Valdrex::Lock::RMutex m_lock;
};

}  // namespace Agent
