/*
 * Makes the one shared report state and puts its fields back to their starting values.
 */
#include "analytics/report/report_state.h"

namespace hcq {
namespace analytics {

// The caller holds the mutex, which is not touched here.
void ReportState::ResetLocked() {
    context = Context{};
    step = "Unknown";
    gameUid = "Unknown";
    bootstrapperState.clear();
    setup = true;
    benchmarks.clear();
    rngseed.reset();
}

ReportState& GetReportState() {
    static ReportState* state = new ReportState;
    return *state;
}

}  // namespace analytics
}  // namespace hcq
