/*
 * Keeps the map of policies and works out how long the worker may sleep. DueList walks the map,
 * hands out the due policies and stores the shortest remaining time in m_wait, which Wait returns
 * and SetInterval compares against. Register, RunNow and a sufficiently shortened interval signal
 * m_wake, so that a sleep based on the old m_wait ends early.
 */
#include "agent/policy/policy_handler.h"

#include <algorithm>

namespace Agent {

// Elements must not be null. A last run of 1,000,000 with interval 100,000 sorts by 1,100,000,
// ahead of 900,000 with 500,000 (1,400,000).
void SortByDueTime(std::vector<Scoped<Policy>>& policies) {
    std::sort(policies.begin(), policies.end(), [](const Scoped<Policy>& a, const Scoped<Policy>& b) {
        return a->LastRun() + a->IntervalUs() < b->LastRun() + b->IntervalUs();
    });
}

PolicyHandler::PolicyHandler() { Valdrex::Lock::CreateEvent(m_wake); }

PolicyHandler::~PolicyHandler() { Valdrex::Lock::CloseEvent(m_wake); }

void PolicyHandler::Register(const PolicyKey& key, const Scoped<Policy>& policy) {
    // Outlives the lock's scope below, so a replaced policy's reference is dropped only after this
    // hold on m_lock ends; Remove and Clear get the same from declaration order.
    Scoped<Policy> old;
    {
        Valdrex::Lock::AutoLock hold(m_lock);
        Scoped<Policy>& slot = m_policies[key];
        old = slot;
        slot = policy;
    }
    Wake();
}

Scoped<Policy> PolicyHandler::Find(const PolicyKey& key) {
    Valdrex::Lock::AutoLock hold(m_lock);
    auto it = m_policies.find(key);
    return it == m_policies.end() ? Scoped<Policy>() : it->second;
}

void PolicyHandler::SetInterval(const PolicyKey& key, uint32_t ms) {
    Valdrex::Lock::AutoLock hold(m_lock);
    auto it = m_policies.find(key);
    if (it == m_policies.end() || !it->second) return;
    it->second->SetInterval(ms);
    // With m_wait at 60000, a new interval of 5000 ms wakes the worker (5,000,000 < 60,000,000).
    // The cast keeps a wait of 4294967295 from wrapping when multiplied.
    if (it->second->IntervalUs() < static_cast<uint64_t>(m_wait) * 1000) Wake();
}

void PolicyHandler::RunNow(const PolicyKey& key) {
    Valdrex::Lock::AutoLock hold(m_lock);
    auto it = m_policies.find(key);
    if (it == m_policies.end() || !it->second) return;
    it->second->RunNow();
    Wake();
}

void PolicyHandler::Remove(const PolicyKey& key) {
    Scoped<Policy> old;
    Valdrex::Lock::AutoLock hold(m_lock);
    auto it = m_policies.find(key);
    if (it == m_policies.end()) return;
    old = it->second;
    m_policies.erase(it);
}

void PolicyHandler::Clear() {
    std::map<PolicyKey, Scoped<Policy>> old;
    Valdrex::Lock::AutoLock hold(m_lock);
    old.swap(m_policies);
}

void PolicyHandler::DueList(std::vector<Scoped<Policy>>& out) {
    Valdrex::Lock::AutoLock hold(m_lock);
    // Stays at this value when the map holds no policies.
    uint32_t wait = kOnDemandMs;
    const uint64_t now = PolicyNow();
    for (auto& [key, policy] : m_policies) {
        if (!policy) continue;
        uint32_t remaining = 0;
        if (policy->IsDue(now, remaining)) out.push_back(policy);
        wait = std::min(wait, remaining);
    }
    m_wait = wait;
}

uint32_t PolicyHandler::Wait() {
    Valdrex::Lock::AutoLock hold(m_lock);
    return m_wait;
}

}  // namespace Agent
