/*
 * Maps one exception to an outcome and, for two of the four outcomes, a replacement. It is a pure
 * function of the code, the agent number and the mode; the caller does the throwing or recovering.
 */
#include "bootstrapper/policy/exception_conversion.h"

namespace Bootstrapper {

ConversionResult ConvertException(const BootstrapperException& e, bool launcherMode) {
    // Starts as NotConverted with no replacement, which is what every unmatched case returns, such
    // as 75 outside launcher mode.
    ConversionResult result;
    if (e.code == 75 && launcherMode) {
        result.outcome = ConversionOutcome::Converted;
        result.converted = BootstrapperException(77, 0, e.details);
    } else if (e.code == kAgentErrorCode) {
        const int32_t agent = e.agentCode;
        if (agent == 1 || agent == 2) {
            result.outcome = ConversionOutcome::Converted;
            result.converted = BootstrapperException(92);
        } else if (agent >= 800 && agent <= 810) {
            // The agent is blocked until the user or the machine clears it.
            result.outcome = ConversionOutcome::ThrowOriginal;
        } else if (agent >= 2200 && agent <= 2299) {
            result.outcome = ConversionOutcome::Converted;
            // Unlike 77 and 13, this replacement and 92 do not carry the original's details.
            result.converted = BootstrapperException(74);
        } else if (agent == 2602) {
            result.outcome = ConversionOutcome::ThrowConverted;
            result.converted = BootstrapperException(13, 0, e.details);
        }
    }
    return result;
}

}  // namespace Bootstrapper
