// The text of one log line.
#pragma once

#include <ostream>

#include "log/entry.h"

namespace hcy {
namespace log {

// Writes the line without a newline, e.g.
//   I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} Ready (a.cpp:12)
// The part in parentheses appears only when the entry names a file.
std::ostream& FormatEntry(std::ostream& out, const Entry& entry);

}  // namespace log
}  // namespace hcy
