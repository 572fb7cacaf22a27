// One log line in the making: collects text through stream insertion and
// hands the finished entry to the sinks when it goes out of scope.
#pragma once

#include <cstdint>
#include <sstream>

#include "log/entry.h"
#include "log/log_source.h"

namespace hcy {
namespace log {

class LogStatement {
public:
    LogStatement(const LogSource& source, int32_t level);
    LogStatement(const LogSource& source, int32_t level, const char* file, int32_t line);
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;

    // Publishes the entry to every registered sink. Never throws: what a
    // sink throws is dropped with the line.
    ~LogStatement();

    // The text stream of the message ("C" locale).
    std::ostream& Stream() { return text_; }

private:
    int32_t* threadState_;
    Entry entry_;
    std::ostringstream text_;
};

}  // namespace log
}  // namespace hcy

// Logs one line through `source` at `level`; the text follows with <<.
// The level is tested first, so a suppressed line formats nothing:
//   HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Ready " << n;
#define HCY_LOG(source, level)                       \
    if ((source).GetLevel() > (level)) {             \
    } else                                           \
        ::hcy::log::LogStatement((source), (level)).Stream()
