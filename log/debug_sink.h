// A sink that prints each line to the standard error stream.
#pragma once

#include <sstream>

#include "log/sink.h"

namespace hcy {
namespace log {

class DebugSink : public Sink {
public:
    DebugSink();

    void Write(const Entry& entry) override;
    void Start() override {}
    void Stop() override {}
    void Flush() override {}
    void Log(const Entry& entry) override { Write(entry); }

private:
    std::ostringstream text_;
};

}  // namespace log
}  // namespace hcy
