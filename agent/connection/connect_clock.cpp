#include "agent/connection/connect_clock.h"

#include "core/time/time.h"
#include "core/util/run_control.h"

namespace Agent {
namespace {

class RealClock final : public ConnectClock {
public:
    uint64_t NowMs() override { return Valdrex::Time::NowMilliseconds(); }
    // A quit ends the pause between probes at once; the loops then stop.
    void SleepMs(uint32_t milliseconds) override { Valdrex::RunControl::RealSleepMs(milliseconds); }
};

}  // namespace

ConnectClock& ConnectClock::Real() {
    static RealClock* clock = new RealClock();
    return *clock;
}

}  // namespace Agent
