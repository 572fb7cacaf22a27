// Helpers shared by the log library's tests: a sink that records lines and
// matching of log text against a shape.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/format_entry.h"
#include "log/sink.h"

namespace logtest {

// What a CaptureSink saw; shared so that it outlives the sink, which the
// registry deletes.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<hcy::log::Entry> entries;
    int starts = 0;
    int stops = 0;
    bool deleted = false;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
};

class CaptureSink : public hcy::log::Sink {
public:
    explicit CaptureSink(std::shared_ptr<Captured> out) : out_(std::move(out)) {}
    ~CaptureSink() override {
        std::lock_guard<std::mutex> lock(out_->mutex);
        out_->deleted = true;
    }
    void Write(const hcy::log::Entry& entry) override {
        std::ostringstream line;
        hcy::log::FormatEntry(line, entry);
        std::lock_guard<std::mutex> lock(out_->mutex);
        out_->lines.push_back(line.str());
        out_->entries.push_back(entry);
    }
    void Start() override {
        std::lock_guard<std::mutex> lock(out_->mutex);
        ++out_->starts;
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(out_->mutex);
        ++out_->stops;
    }
    void Flush() override {}
    void Log(const hcy::log::Entry& entry) override { Write(entry); }

private:
    std::shared_ptr<Captured> out_;
};

// Whether `text` has the given shape: '#' stands for one decimal digit,
// '*' for one or more lower-case hexadecimal digits, anything else for
// itself.
inline bool LooksLike(const std::string& text, const std::string& shape) {
    size_t t = 0;
    for (char c : shape) {
        if (c == '#') {
            if (t >= text.size() || text[t] < '0' || text[t] > '9') return false;
            ++t;
        } else if (c == '*') {
            const size_t start = t;
            while (t < text.size() && ((text[t] >= '0' && text[t] <= '9') || (text[t] >= 'a' && text[t] <= 'f'))) ++t;
            if (t == start) return false;
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    return t == text.size();
}

// The start of every line: level letter, time, source and thread.
inline std::string LineHead(char letter, const std::string& source) {
    return std::string(1, letter) + " ####-##-## ##:##:##.###### [" + source + "] {0x*} ";
}

}  // namespace logtest
