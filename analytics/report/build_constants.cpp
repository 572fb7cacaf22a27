#include "analytics/report/build_constants.h"

namespace hcq {
namespace analytics {

const std::string& ProgramVersionText() {
    static const std::string text = HCY_PROGRAM_VERSION;
    return text;
}

int32_t ProgramBuildNumber() { return HCY_PROGRAM_BUILD; }

}  // namespace analytics
}  // namespace hcq
