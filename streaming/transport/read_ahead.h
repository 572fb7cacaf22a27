// Read-ahead for a thread that fetches one file's ranges back to back (a
// program reading a streamed file in large pieces). Each fetch is one
// request and its answer, so a reader that asks for the next range only
// when the last one is in leaves the server idle for a round trip per
// range. Once two fetches of a thread follow each other, the range after
// the one asked (same size, within the file) is started before the asked
// one is awaited, into a buffer of the read-ahead's own; the next fetch,
// when it starts there and lies within it, takes it over. Bytes read ahead reach the caller only
// after the whole range came and every block matched its digest; a range
// read ahead that nobody asks for is abandoned, is never recorded as a
// failure and says nothing about its server.
//
// Thread safety: one per thread (ThreadReadAhead); the URL thread writes
// only into the buffer of the range in flight.
#pragma once

#include "streaming/transport/range_fetch.h"
#include "streaming/transport/transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class ReadAhead {
public:
    // Ranges larger than this are never read ahead (two such buffers live
    // while a reader goes on).
    static constexpr uint32_t kMaxRange = 8u << 20;

    ReadAhead() = default;
    // A range still in flight is abandoned and awaited.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Fetches [offset, offset + count) of an "http://" file as
    // RangeFetch::Finish does, taking over the range read ahead when it is
    // this one and starting the next.
    bool Fetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, uint32_t count);
    // Abandons the range in flight and forgets the reader's position.
    void Drop();
    // For tests: a range is in flight.
    bool Pending() const { return m_next != nullptr; }

private:
    // What makes two fetches ranges of one remote file.
    struct FileKey {
        std::string url;
        std::string remotePath;
        const URL::ServerList* servers = nullptr;
        bool checked = false;
        int32_t md5size = 0;
        int32_t splitsize = 0;
        int32_t maxretry = 0;
        int64_t fileSize = 0;
        bool operator==(const FileKey& other) const;
    };
    // One range in flight, with a request of its own: the caller's may
    // end before the range is taken over.
    struct Range {
        explicit Range(std::vector<char> bytes) : buffer(std::move(bytes)) {}
        Manifests::TransportItem transport{""};
        TransportRequest request;
        std::vector<char> buffer;
        int64_t offset = 0;
        uint32_t count = 0;
        std::unique_ptr<RangeFetch> fetch;
    };

    static FileKey KeyOf(const TransportRequest& request, int64_t fileSize);
    void StartNext(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count);
    // The buffer of a range taken over, kept for the next one.
    void Recycle(std::unique_ptr<Range> range);

    FileKey m_key;
    int64_t m_end = -1;  // where the thread's last fetch of m_key ended; -1: none
    std::unique_ptr<Range> m_next;
    std::vector<char> m_spare;
};

// The calling thread's read-ahead.
ReadAhead& ThreadReadAhead();

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
