// The values of one patch-service answer: its text cut at every ";", the
// leading blanks and the blanks after each ";" dropped.
#pragma once

#include <list>
#include <string>

namespace Bootstrapper {

using PatchValues = std::list<std::string>;

// A text without ";" is one value, an empty text one empty value; blanks
// before a ";" and at the end stay.
PatchValues SplitPatchValues(const std::string& text);

}  // namespace Bootstrapper
