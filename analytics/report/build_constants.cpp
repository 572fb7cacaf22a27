/*
 * Serves the version text, built once on first use, and the build number, asked for on every call.
 */
#include "analytics/report/build_constants.h"

#include "core/build/program_build.h"

namespace hcq {
namespace analytics {

const std::string& ProgramVersionText() {
    static const std::string text = Valdrex::Build::ProgramVersion();
    return text;
}

int32_t ProgramBuildNumber() { return Valdrex::Build::ProgramBuild(); }

}  // namespace analytics
}  // namespace hcq
