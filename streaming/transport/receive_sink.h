// Where a fetch's data bytes go as they arrive: the fetching thread's
// receive string, from which the transport copies them out, or straight
// into the caller's destination when the caller lets a failed fetch leave
// anything there (a pool buffer that is given back on failure). The direct
// form saves a copy of every byte; it never writes past its capacity.
//
// Thread safety: none; written by the transfer, read after its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class ReceiveSink {
public:
    explicit ReceiveSink(std::string* text) : m_text(text) {}

    // From now on the bytes go to `bytes`, at most `capacity` of them.
    void UseBuffer(char* bytes, size_t capacity) {
        m_bytes = bytes;
        m_capacity = capacity;
        m_size = 0;
        m_published.store(0, std::memory_order_relaxed);
        m_overflowed = false;
    }
    bool Direct() const { return m_bytes != nullptr; }

    void Clear() {
        if (m_bytes) {
            m_size = 0;
            m_published.store(0, std::memory_order_relaxed);
            m_overflowed = false;
        } else {
            m_text->clear();
            m_published.store(0, std::memory_order_relaxed);
        }
    }

    void Append(const char* data, size_t length) {
        if (!m_bytes) {
            m_text->append(data, length);
            m_published.store(m_text->size(), std::memory_order_release);
            return;
        }
        if (length > m_capacity - m_size) {
            m_overflowed = true;
            length = m_capacity - m_size;
        }
        std::memcpy(m_bytes + m_size, data, length);
        m_size += length;
        m_published.store(m_size, std::memory_order_release);
    }

    size_t Size() const { return m_bytes ? m_size : m_text->size(); }
    const char* Data() const { return m_bytes ? m_bytes : m_text->data(); }
    // How many bytes are there, for a thread that reads them while the
    // transfer goes on (they are never rewritten before Clear; in the
    // receive string only while its capacity holds them all).
    size_t Published() const { return m_published.load(std::memory_order_acquire); }
    // More came than the buffer holds (the rest was dropped).
    bool Overflowed() const { return m_overflowed; }

private:
    std::string* m_text;
    char* m_bytes = nullptr;
    size_t m_capacity = 0;
    size_t m_size = 0;
    std::atomic<size_t> m_published{0};
    bool m_overflowed = false;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
