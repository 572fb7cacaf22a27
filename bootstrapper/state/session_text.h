// The one test a session text passes before it is used: it reaches the
// agent's launch argument (switches separated by line feeds), the command
// lines of restarts and analytics, so only letters, digits, "_" and "-"
// count, at most 64 of them.
#pragma once

#include <string>

namespace Bootstrapper {

constexpr size_t kMaxSessionTextLength = 64;

bool IsSessionText(const std::string& text);

}  // namespace Bootstrapper
