// Texts built from localised parts: a byte count with its unit, and a
// remaining time. Numbers are written in the "C" locale and then given the
// selected language's decimal separator, whatever setlocale says.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Decimal units (1000, not 1024), three significant digits: 1536 gives
// "1.54 KB" in English and "1,54 KB" in German, 999 "999 bytes", 0 "0.00 KB"
// (or "--" with dashForZero), 123.4e9 "123 GB".
std::string FormatByteSize(uint64_t bytes, bool dashForZero);

// Days, hours, minutes and seconds with their unit names, the parts joined
// without separators (the unit keys are not in the table).
std::string FormatTimeLeft(uint32_t seconds);

}  // namespace Bootstrapper
