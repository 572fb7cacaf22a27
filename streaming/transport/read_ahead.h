// Read-ahead for a thread that fetches one file's ranges back to back (a
// program reading a streamed file in large pieces). Each fetch is one
// request and its answer, so a reader that asks for the next range only
// when the last one is in leaves the server idle for a round trip per
// range. Once two fetches of a thread follow each other, the ranges after
// the one asked (same size, within the file; up to three of them and 8 MiB)
// are started before the asked one is awaited, into buffers of the
// read-ahead's own; the next fetch, when it starts at the first of them
// and lies within it, takes it over. Bytes read ahead reach the caller only
// after the whole range came and every block matched its digest; a range
// read ahead that nobody asks for is abandoned, is never recorded as a
// failure and says nothing about its server.
//
// Thread safety: one per thread (ThreadReadAhead); the URL thread writes
// only into the buffers of the ranges in flight.
#pragma once

#include "streaming/transport/range_fetch.h"
#include "streaming/transport/transport.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class ReadAhead {
public:
    // Ranges larger than this are never read ahead.
    static constexpr uint32_t kMaxRange = 8u << 20;
    // Smaller ranges are read ahead deeper, up to this many bytes and
    // ranges in flight: one small range's answer is in before the reader
    // has turned round and the next request has reached the server. With
    // the buffers kept for reuse (as many bytes again), a reading thread
    // holds at most twice this.
    static constexpr uint32_t kMaxAhead = 8u << 20;
    static constexpr size_t kMaxDepth = 3;

    ReadAhead() = default;
    // A range still in flight is abandoned and awaited.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Fetches [offset, offset + count) of an "http://" file as
    // RangeFetch::Finish does, taking over the range read ahead when it is
    // this one and starting the next.
    bool Fetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, uint32_t count);
    // Abandons the ranges in flight and forgets the reader's position.
    void Drop();
    // For tests: how many ranges are in flight.
    size_t Pending() const { return m_ahead.size(); }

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
    // Starts ranges of `count` after the last one in flight (or after
    // m_end) until the read-ahead is as deep as it may be.
    void StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count);
    // Starts one range at `offset`; false when none could be.
    bool StartOne(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count);
    // The buffer of a range taken over, kept for a later one.
    void Recycle(std::unique_ptr<Range> range);

    FileKey m_key;
    int64_t m_end = -1;  // where the thread's last fetch of m_key ended; -1: none
    std::deque<std::unique_ptr<Range>> m_ahead;  // in file order
    std::vector<std::vector<char>> m_spare;      // at most kMaxAhead bytes
};

// The calling thread's read-ahead.
ReadAhead& ThreadReadAhead();

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
