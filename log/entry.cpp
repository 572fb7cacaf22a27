/*
 * Builds and copies log records and maps levels to letters. Copies cut the texts at their first
 * NUL, while moves take them whole.
 */
#include "log/entry.h"

#include "log/thread_texts.h"

namespace hcy {
namespace log {

namespace {

std::string UpToNul(const std::string& text) {
    const std::string::size_type nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

}  // namespace

char LevelLetter(int32_t level) {
    static const char kLetters[] = "NDIWEF";
    // The array also holds a terminating NUL, so 7 - 1 = 6 letters serve levels 0 to 5.
    if (level < 0 || level >= static_cast<int32_t>(sizeof(kLetters) - 1)) {
        return '?';
    }
    return kLetters[level];
}

Entry::Entry() : thread(FormatThreadId()) {}

Entry::Entry(const Entry& other)
    : source(UpToNul(other.source)),
      time(UpToNul(other.time)),
      level(other.level),
      file(UpToNul(other.file)),
      line(other.line),
      message(UpToNul(other.message)),
      threadState(other.threadState),
      thread(UpToNul(other.thread)) {}

Entry& Entry::operator=(const Entry& other) {
    if (this != &other) {
        // The copy constructor does the cutting; if it throws, this entry is unchanged.
        Entry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

}  // namespace log
}  // namespace hcy
