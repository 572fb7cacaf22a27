/*
 * Formats each entry into one reused string stream and prints it to stderr at once.
 */
#include "log/debug_sink.h"

#include <cstdio>
#include <locale>

#include "log/format_entry.h"

namespace hcy {
namespace log {

DebugSink::DebugSink() {
    text_.imbue(std::locale::classic());
}

void DebugSink::Write(const Entry& entry) {
    FormatEntry(text_, entry);
    std::fprintf(stderr, "%s\n", text_.str().c_str());
    std::fflush(stderr);
    // Empties the buffer, or the next line would repeat this one.
    text_.str(std::string());
    text_.clear();
}

}  // namespace log
}  // namespace hcy
