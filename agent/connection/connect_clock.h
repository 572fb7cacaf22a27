// The time source of the agent client's waits: the connect loop's probes
// and pauses, and the transports' retries. The real clock is the core's
// millisecond clock and sleep; tests install one that advances at once, so
// that half a minute of probing runs in milliseconds.
#pragma once

#include <cstdint>

namespace Agent {

class ConnectClock {
public:
    virtual ~ConnectClock() = default;
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t milliseconds) = 0;

    // The process's real clock; never destroyed.
    static ConnectClock& Real();
};

}  // namespace Agent
