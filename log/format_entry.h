// The text of one log line.
#pragma once

#include <ostream>

#include "log/entry.h"

namespace hcy {
namespace log {

// Writes the line without a newline, e.g.
//   I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} Ready (a.cpp:12)
// The part in parentheses appears only when the entry names a file.
// Control characters of the message (line feed, carriage return, tab, the
// other C0 codes and DEL) are written as visible escapes ("\n", "\r",
// "\t", "\x1b", "\x7f"), so that no text from a peer can start a line of
// its own or steer a terminal; every other byte, UTF-8 included, stays.
std::ostream& FormatEntry(std::ostream& out, const Entry& entry);

}  // namespace log
}  // namespace hcy
