// What bounds one exchange with the agent: a connect time-out, an idle
// time-out (the peer sends nothing for this long) and a stop flag that ends
// an HTTP transfer at once and keeps further pipe attempts from starting.
#pragma once

#include <atomic>
#include <cstdint>

namespace Agent {

struct TransportLimits {
    uint32_t connectTimeoutMs = 5000;
    uint32_t idleTimeoutMs = 30000;
    const std::atomic<bool>* stop = nullptr;  // not owned; null: never stopped

    bool Stopped() const { return stop != nullptr && stop->load(); }
};

}  // namespace Agent
