#include "log/format_entry.h"

#include <charconv>

namespace hcy {
namespace log {

std::ostream& FormatEntry(std::ostream& out, const Entry& entry) {
    out << LevelLetter(entry.level) << ' ' << entry.time << " [" << entry.source << "] {"
        << entry.thread << "} " << entry.message;
    if (!entry.file.empty()) {
        // The line number is written by hand so that the stream's locale
        // cannot group its digits.
        char digits[16];
        const auto res = std::to_chars(digits, digits + sizeof(digits), entry.line);
        out << " (" << entry.file << ':';
        out.write(digits, res.ptr - digits);
        out << ')';
    }
    return out;
}

}  // namespace log
}  // namespace hcy
