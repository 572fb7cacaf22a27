// Filling of the "{name}" placeholders of message texts from error details.
#pragma once

#include <string>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

// Replaces "{key}", "{key:bytes}" and "{key:bps}" in `text` with `value`
// (inserted unchanged; the suffix names no conversion). A key followed by
// any other suffix, or only the start of a longer name, stays; a value is
// never searched for placeholders itself.
void ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value);

// ReplacePlaceholder for every detail, in key order. Always true.
bool SubstitutePlaceholders(std::string& text, const ErrorDetails& details);

}  // namespace Bootstrapper
