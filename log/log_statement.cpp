/*
 * Stamps an entry with its source, time and level at construction, then lets the destructor add
 * the collected text and dispatch it.
 */
#include "log/log_statement.h"

#include <locale>

#include "log/sink_registry.h"
#include "log/thread_texts.h"

namespace hcy {
namespace log {

LogStatement::LogStatement(const LogSource& source, int32_t level)
    : threadState_(IsLoggingEnabled() ? CurrentThreadState() : nullptr) {
    // Keeps the global locale's digit grouping and decimal sign out of logged numbers.
    text_.imbue(std::locale::classic());
    entry_.source = source.Name();
    entry_.time = FormatTime();
    entry_.level = level;
    entry_.threadState = source.Value();
    // With logging enabled, the thread's own value replaces the source's.
    if (threadState_ != nullptr) entry_.threadState = *threadState_;
}

LogStatement::LogStatement(const LogSource& source, int32_t level, const char* file, int32_t line)
    : LogStatement(source, level) {
    entry_.file = file != nullptr ? file : "";
    entry_.line = line;
}

LogStatement::~LogStatement() {
    try {
        entry_.message = text_.str();
        // The message ends at the first NUL: "ab", NUL, "cd" is logged as "ab".
        const std::string::size_type nul = entry_.message.find('\0');
        if (nul != std::string::npos) entry_.message.resize(nul);
        Registry().DispatchEntry(entry_);
        if (threadState_ != nullptr) *threadState_ = entry_.threadState;
    } catch (...) {
        // A failing sink must not end the program from a destructor.
    }
}

}  // namespace log
}  // namespace hcy
