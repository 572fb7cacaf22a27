// The one test every locale code passes before it is used: locale codes end
// up in paths, URLs and command lines, so only four ASCII letters count as a
// locale ("enUS"); anything else is treated as no locale at all.
#pragma once

#include <string_view>

namespace Bootstrapper {

bool IsLocaleCode(std::string_view code);

}  // namespace Bootstrapper
