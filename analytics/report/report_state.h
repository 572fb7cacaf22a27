// The module-wide state behind the static report operations: the run's
// context, the current step, the game uid, the bootstrapper state, the setup
// flag and the running benchmarks, all guarded by one plain mutex. The
// sinks never take it.
#pragma once

#include "analytics/event/context.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace hcq {
namespace analytics {

struct ReportState {
    std::mutex mutex;
    Context context;
    std::string step = "Unknown";
    std::string gameUid = "Unknown";
    std::string bootstrapperState;
    bool setup = true;
    std::map<std::string, uint64_t> benchmarks;  // name -> start tick (low 32 bits)
    std::optional<uint64_t> rngseed;             // computed by the first Start

    // Everything back to the values before the first report.
    void ResetLocked();
};

// The process's state; made on first use and never destroyed, so reports
// from threads that outlive main find it intact.
ReportState& GetReportState();

}  // namespace analytics
}  // namespace hcq
