// The interface every log sink implements, and the sink that drops
// everything.
#pragma once

#include "log/entry.h"

namespace hcy {
namespace log {

// The registry calls Log, Start and Stop under its lock, one entry at a
// time; none of them may log.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    virtual ~Sink() = default;

    // Writes one entry now.
    virtual void Write(const Entry& entry) = 0;
    // Called before the sink is registered.
    virtual void Start() = 0;
    // Called before the registry gives the sink up.
    virtual void Stop() = 0;
    // Makes everything written so far durable.
    virtual void Flush() = 0;
    // The registry's entry point for each dispatched entry.
    virtual void Log(const Entry& entry) = 0;
};

class NullSink : public Sink {
public:
    void Write(const Entry&) override {}
    void Start() override {}
    void Stop() override {}
    void Flush() override {}
    void Log(const Entry& entry) override { Write(entry); }
};

}  // namespace log
}  // namespace hcy
