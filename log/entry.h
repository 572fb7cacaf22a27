// One log record: what a statement hands to the sinks. Also the levels and
// their letters, shared by the statements and the line format.
#pragma once

#include <cstdint>
#include <string>

namespace hcy {
namespace log {

// Levels 0 to 5; a statement is written when its level is at least the
// source's threshold. Level 0 is never written with the threshold 1.
enum Level : int32_t {
    LEVEL_NONE = 0,
    LEVEL_DEBUG = 1,
    LEVEL_INFO = 2,
    LEVEL_WARNING = 3,
    LEVEL_ERROR = 4,
    LEVEL_FATAL = 5,
};

// The letter of a level from "NDIWEF"; '?' for a number outside 0-5, so a
// stray level never reads past the table.
char LevelLetter(int32_t level);

struct Entry {
    // Fills `thread` from FormatThreadId for the constructing thread;
    // everything else is empty or zero.
    Entry();

    // Copies cut every text field at its first NUL character, so a sink
    // never sees bytes behind an embedded terminator.
    Entry(const Entry& other);
    Entry& operator=(const Entry& other);
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept = default;
    ~Entry() = default;

    std::string source;   // the source's name
    std::string time;     // UTC "YYYY-MM-DD HH:MM:SS.ffffff" at construction
    int32_t level = 0;    // 0-5
    std::string file;     // source file; empty when the statement has none
    int32_t line = 0;     // line in `file`; 0 when there is none
    std::string message;  // the collected text
    int32_t threadState = 0;
    std::string thread;   // the calling thread's id text
};

}  // namespace log
}  // namespace hcy
