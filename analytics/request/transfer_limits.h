// The time bounds of analytics traffic: every transfer ends within its
// connect and total time-outs, and the worker's shutdown waits at most the
// drain bound for queued reports before it drops the rest and cuts the
// transfer in flight, so quitting never hangs on a silent intake.
#pragma once

#include <cstdint>

namespace hcq {
namespace analytics {

struct TransferLimits {
    uint32_t connectTimeoutMs = 5000;
    uint32_t totalTimeoutMs = 15000;
    uint32_t shutdownDrainMs = 5000;
};

}  // namespace analytics
}  // namespace hcq
