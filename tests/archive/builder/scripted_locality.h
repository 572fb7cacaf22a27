// A scripted stand-in for the streaming layer's range locality: every core
// file counts as streamed, every range as present, and marking a range
// missing records it and "fetches" it at once by writing the pristine
// bytes of that range back into the file on disk, as a refetch from the
// content servers would.
#pragma once

#include "archive/io/range_locality.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ArchiveTest {

class ScriptedLocality : public Valdrex::Vellio::RangeLocality {
public:
    ScriptedLocality(std::string path, std::vector<uint8_t> pristine)
        : m_path(std::move(path)), m_pristine(std::move(pristine)) {
        m_previous = Valdrex::Vellio::SetRangeLocality(this);
    }
    ~ScriptedLocality() override { Valdrex::Vellio::SetRangeLocality(m_previous); }
    ScriptedLocality(const ScriptedLocality&) = delete;
    ScriptedLocality& operator=(const ScriptedLocality&) = delete;

    bool IsStreamed(Valdrex::File::FileHandle*) override { return m_streamed; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return true; }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        if (!m_streamed) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_marked.emplace_back(offset, length);
        if (m_refetch && offset + length <= m_pristine.size()) {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::pwrite(fd, m_pristine.data() + offset, length, static_cast<off_t>(offset));
                ::close(fd);
                return n == static_cast<ssize_t>(length);
            }
        }
        return !m_refetch;
    }

    std::vector<std::pair<uint64_t, uint64_t>> marked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_marked;
    }
    void set_streamed(bool on) { m_streamed = on; }
    // Off: ranges are marked but the servers send the same damaged bytes.
    void set_refetch(bool on) { m_refetch = on; }

private:
    std::string m_path;
    std::vector<uint8_t> m_pristine;
    Valdrex::Vellio::RangeLocality* m_previous = nullptr;
    std::mutex m_mutex;
    std::vector<std::pair<uint64_t, uint64_t>> m_marked;
    bool m_streamed = true;
    bool m_refetch = true;
};

}  // namespace ArchiveTest
