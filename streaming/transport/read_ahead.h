// Read-ahead for a thread that fetches one file's ranges back to back (a
// program reading a streamed file in large pieces). Each fetch is one
// request and its answer, so a reader that asks for the next range only
// when the last one is in leaves the server idle for a round trip per
// range. Once two fetches of a thread follow each other, the bytes after
// the one asked are fetched ahead, before it is awaited, into windows of
// the read-ahead's own (up to 8 MiB ahead); the next fetches that lie
// within a window are served from it. A plain file's window holds several
// of the reader's ranges in one request, and they are handed over in order
// as their bytes come in; the next window is asked once the bytes still to
// come ahead fall to half a window, so one answer follows another with
// none idle between. A checked file's window, and a plain one of ranges
// too large for several to a window, is one range, started as deep as the
// limits allow and handed over once the whole range came (checked: and
// every block matched its digest). A window nobody asks for is abandoned,
// is never recorded as a failure and says nothing about its server.
//
// Thread safety: one per thread (ThreadReadAhead); the URL thread writes
// only into the windows in flight.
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
    // At most this many bytes past the range asked are fetched ahead, in at
    // most this many windows. With the window being taken (at most
    // kMaxRange) and the buffers kept for reuse (at most kMaxAhead), a
    // reading thread holds at most three times this.
    static constexpr uint32_t kMaxAhead = 8u << 20;
    static constexpr size_t kMaxDepth = 3;
    // A plain file's window: this many of the reader's ranges, at most
    // kMaxWindow bytes (one range when larger).
    static constexpr uint32_t kWindowRanges = 4;
    static constexpr uint32_t kMaxWindow = 4u << 20;

    ReadAhead();
    // A window still in flight is abandoned and awaited.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Fetches [offset, offset + count) of an "http://" file as
    // RangeFetch::Finish does, serving it from a window when it lies in
    // one and fetching ahead.
    bool Fetch(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, uint32_t count);
    // Abandons the windows and forgets the reader's position.
    void Drop();
    // For tests: how many windows hold bytes the reader has not reached.
    size_t Pending() const;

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
    // Bytes fetched ahead with a request of their own: the caller's may
    // end before the window is taken.
    struct Window {
        explicit Window(std::vector<char> bytes) : buffer(std::move(bytes)) {}
        int64_t End() const { return offset + count; }
        Manifests::TransportItem transport{""};
        TransportRequest request;
        std::vector<char> buffer;
        int64_t offset = 0;
        uint32_t count = 0;
        std::unique_ptr<RangeFetch> fetch;
        bool finished = false;  // checked: Finish ran, with `good` its answer
        bool good = false;
    };

    static FileKey KeyOf(const TransportRequest& request, int64_t fileSize);
    // The size of the windows for a reader of `count` bytes a range.
    static uint32_t WindowFor(bool checked, uint32_t count);
    // Starts windows after the last one (or after m_end) while the rules
    // above allow one more.
    void StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count);
    // Where the next window would start, and whether the depth and the
    // bytes ahead leave room for one of `window` bytes there.
    int64_t NextOffset() const;
    bool Room(uint32_t window) const;
    // The bytes the windows in flight still wait for.
    uint64_t Unreceived() const;
    // Starts one window at `offset`; false when none could be.
    bool StartOne(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count);
    // Waits until the first `bytes` of a plain window are in, starting the
    // next windows as their bytes come; false when its request ended before.
    bool AwaitPlain(Window& window, size_t bytes, const TransportRequest& request, int64_t fileSize, uint32_t count);
    // Windows the reader has passed, whose buffers are kept for a later one.
    void Retire();
    void Recycle(std::unique_ptr<Window> window);

    Lock::Event m_progress;  // signalled by the windows' requests
    FileKey m_key;
    int64_t m_end = -1;  // where the thread's last fetch of m_key ended; -1: none
    std::deque<std::unique_ptr<Window>> m_ahead;  // in file order, back to back
    std::vector<std::vector<char>> m_spare;       // at most kMaxAhead bytes
};

// The calling thread's read-ahead.
ReadAhead& ThreadReadAhead();

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
