// What bounds one exchange with the agent: a connect time-out, an idle
// time-out (the peer sends nothing for this long), an optional bound on
// the whole exchange, and a stop flag that ends a transfer at once and
// keeps further attempts from starting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Agent {

struct TransportLimits {
    uint32_t connectTimeoutMs = 5000;
    // Long enough for an agent that takes its time over a launch or an
    // install request; a reply that does not come within it fails once.
    uint32_t idleTimeoutMs = 60000;
    // 0: none. Else the whole exchange, reply included, ends after this.
    uint32_t totalTimeoutMs = 0;
    // Whether a transport may try a second way (another HTTP attempt, the
    // other pipe, the other transport) after a first that reached nobody.
    bool fallback = true;
    const std::atomic<bool>* stop = nullptr;  // not owned; null: never stopped

    bool Stopped() const { return stop != nullptr && stop->load(); }
};

// How a transport ended: delivered a reply, reached nobody (nothing of the
// request went out, so it may be sent again), or sent the request and got
// no reply (the agent may have acted on it: never sent again blindly).
enum TransportOutcome : int { TRANSPORT_DELIVERED = 0, TRANSPORT_UNREACHED = 1, TRANSPORT_UNANSWERED = 2 };

// The deadline of an exchange bounded by `limits.totalTimeoutMs`.
inline std::chrono::steady_clock::time_point ExchangeDeadline(const TransportLimits& limits) {
    return limits.totalTimeoutMs == 0 ? std::chrono::steady_clock::time_point::max()
                                      : std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(limits.totalTimeoutMs);
}

}  // namespace Agent
