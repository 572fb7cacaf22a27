#include "agent/connection/connect_clock.h"

#include "core/thread/thread.h"
#include "core/time/time.h"

namespace Agent {
namespace {

class RealClock final : public ConnectClock {
public:
    uint64_t NowMs() override { return Valdrex::Time::NowMilliseconds(); }
    void SleepMs(uint32_t milliseconds) override { Valdrex::Thread::Sleep(milliseconds); }
};

}  // namespace

ConnectClock& ConnectClock::Real() {
    static RealClock* clock = new RealClock();
    return *clock;
}

}  // namespace Agent
