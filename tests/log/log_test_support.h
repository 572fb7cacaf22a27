// Helpers shared by the log library's tests: a sink that records lines and
// a temporary folder removed with its contents.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// A fresh folder under the system's temporary folder, removed on exit.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "hcylog_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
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
