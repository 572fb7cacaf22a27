// Captures the log lines of one test: enables logging with a sink that
// keeps each message, and resets the log registry when it goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/sink.h"
#include "log/sink_registry.h"

namespace BootstrapperTesting {

// Records the text of each log entry that reaches its sink while the object lives. The sink
// appends messages to a list that it shares with this object under one mutex, and the queries
// search a copy of that list. Logging is reset at both ends, so use one capture at a time and
// create it before the code under test logs.
class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<Lines>()) {
        hcy::log::ResetForTesting();
        hcy::log::EnableLogging();
        hcy::log::Registry().AddSink(new Sink(lines_));
    }
    ~LogCapture() { hcy::log::ResetForTesting(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Messages() const {
        // The copy is made under the lock, so callers can walk it while other threads go on
        // logging.
        std::lock_guard<std::mutex> lock(lines_->mutex);
        return lines_->messages;
    }
    bool Has(const std::string& message) const {
        for (const auto& m : Messages()) {
            if (m == message) return true;
        }
        return false;
    }
    // Some message holds `part`.
    bool Holds(const std::string& part) const {
        for (const auto& m : Messages()) {
            if (m.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    class Sink : public hcy::log::Sink {
    public:
        explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
        void Write(const hcy::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(lines_->mutex);
            lines_->messages.push_back(entry.message);
        }
        void Start() override {}
        void Stop() override {}
        void Flush() override {}
        void Log(const hcy::log::Entry& entry) override { Write(entry); }

    private:
        // Shared ownership keeps the list and its mutex valid for whichever of sink and capture
        // goes last.
        std::shared_ptr<Lines> lines_;
    };
    std::shared_ptr<Lines> lines_;
};

}  // namespace BootstrapperTesting
