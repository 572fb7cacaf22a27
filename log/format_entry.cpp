#include "log/format_entry.h"

#include <charconv>
#include <string>

namespace hcy {
namespace log {
namespace {

// The message with its control characters escaped (see the header).
void WriteEscaped(std::ostream& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    size_t plain = 0;  // start of the run of bytes written as they are
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) continue;
        out.write(text.data() + plain, static_cast<std::streamsize>(i - plain));
        plain = i + 1;
        if (c == '\n') out << "\\n";
        else if (c == '\r') out << "\\r";
        else if (c == '\t') out << "\\t";
        else {
            const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
            out.write(escape, sizeof escape);
        }
    }
    out.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
}

}  // namespace

std::ostream& FormatEntry(std::ostream& out, const Entry& entry) {
    out << LevelLetter(entry.level) << ' ' << entry.time << " [" << entry.source << "] {"
        << entry.thread << "} ";
    WriteEscaped(out, entry.message);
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
