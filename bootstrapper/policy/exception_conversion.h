// The exception policy's conversion of an exception that a state threw:
// a few codes become others, some are passed on at once without any
// recovery. See Bootstrap::HandleException for the rest of the policy.
//
//   code / agent number          launcher mode   result
//   75                           yes             77, details kept (converted)
//   1000 with agent 1 or 2                       92 (converted)
//   1000 with agent 800..810                     thrown on at once, unconverted
//   1000 with agent 2200..2299                   74 (converted)
//   1000 with agent 2602                         13 with its details, thrown at once
//   anything else                                not converted
#pragma once

#include <optional>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

// What the policy goes on with.
enum class ConversionOutcome {
    NotConverted,  // recover with the original
    Converted,     // recover with `converted`
    ThrowOriginal, // pass the original on at once
    ThrowConverted // pass `converted` on at once
};

struct ConversionResult {
    ConversionOutcome outcome = ConversionOutcome::NotConverted;
    std::optional<BootstrapperException> converted;
};

ConversionResult ConvertException(const BootstrapperException& e, bool launcherMode);

}  // namespace Bootstrapper
