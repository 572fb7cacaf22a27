// Read-ahead for a thread that fetches one file's ranges back to back (a
// program reading a streamed file in large pieces). Each fetch is one
// request and its answer, so a reader that asks for the next range only
// when the last one is in leaves the server idle for a round trip per
// range. Once two fetches of a thread follow each other:
// - A plain file is read through a stream (plain_stream.h): one request
//   for a long stretch from the second range on, driven by the reader's
//   own thread, each byte copied once, straight into the reader's
//   destination. Between reads the body waits in the socket.
// - A checked file's next ranges are fetched ahead, before the range
//   asked is awaited, into windows of the read-ahead's own (one range
//   each, or 8 MiB pieces of a longer one; up to 64 MiB ahead, sixteen deep),
//   whose blocks the fetch workers check as they come; a range is handed
//   over from the windows that hold it once every block matched its
//   digest. Pieces keep the connection busy while the last blocks of the
//   pieces before are hashed, which one window per range would not.
// A checked range longer than a piece that no window holds (the first
// ones, or any of a reader that jumps) is itself fetched in pieces side by
// side, in windows, so that it is not one answer over one connection.
// A stream or window that ends early only ends the read-ahead's part: the
// reader fetches what is missing as any fetch would. A window or stream
// nobody takes is abandoned, is never recorded as a failure and says
// nothing about its server.
//
// Thread safety: one per thread (ThreadReadAhead); the URL request threads
// write only into the windows in flight.
#pragma once

#include "streaming/transport/plain_stream.h"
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
    // Checked ranges larger than this are never read ahead.
    static constexpr uint32_t kMaxRange = 16u << 20;
    // A checked range longer than this is fetched ahead in pieces of it.
    static constexpr uint32_t kMaxPiece = 8u << 20;
    // At most this many bytes past the range asked are fetched ahead, in at
    // most this many windows. The windows (those being taken, at most
    // kMaxRange, and those ahead) and the buffers kept for reuse hold at
    // most kMaxRange + kMaxAhead together, and one window more while it
    // replaces a retired one. The windows' blocks are hashed a lane group
    // (sixteen 1 MiB blocks) at a time, and the windows of the next group
    // are asked only as the reader takes the ones before: with two groups
    // ahead, the one being hashed was the one the reader waited for next,
    // so hashing and reading took turns. Four groups ahead let two of them
    // hash side by side while the reader copies out of a third.
    static constexpr uint32_t kMaxAhead = 64u << 20;
    static constexpr size_t kMaxDepth = 16;
    // A plain stream asks about this much at a time, in whole ranges.
    static constexpr uint32_t kStreamSpan = 64u << 20;

    ReadAhead() = default;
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
    // For tests: how many windows (or streams) hold bytes the reader has
    // not reached.
    size_t Pending() const;
    // For tests: the piece a longer checked range is fetched ahead in
    // (kMaxPiece until set).
    void SetMaxPiece(uint32_t bytes) { m_maxPiece = bytes; }
    // For tests: at most this many windows ahead (kMaxDepth until set), so
    // that a short file shows the depth.
    void SetMaxDepth(size_t windows) { m_maxDepth = windows; }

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
    // A plain file's range from the stream, which the second of two ranges
    // back to back starts.
    bool FetchPlain(const TransportRequest& request, char* destination, int64_t fileSize, int64_t offset,
                    uint32_t count, bool sequential);
    // The window size for ranges of `count` bytes: all of them, or a piece
    // of whole blocks when they are longer than the maximum piece.
    uint32_t PieceOf(const TransportRequest& request, uint32_t count) const;
    // Starts windows after the last one (or after m_end) while the depth
    // and the bytes ahead leave room for one more of PieceOf(count) bytes.
    void StartNext(const TransportRequest& request, int64_t fileSize, uint32_t count);
    // Starts the windows of [offset, offset + count) itself, with no other
    // window under way, and lists them in `pieces`; when one cannot be
    // started, none is, and the range is fetched as any fetch would.
    bool StartPieces(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count,
                     std::vector<Window*>* pieces);
    int64_t NextOffset() const;
    // Starts one window at `offset`; false when none could be.
    bool StartOne(const TransportRequest& request, int64_t fileSize, int64_t offset, uint32_t count);
    // Windows the reader has passed, whose buffers are kept for a later one.
    void Retire();
    // Stops every window, keeping the buffers as Recycle does.
    void AbandonWindows();
    void Recycle(std::unique_ptr<Window> window);

    uint32_t m_maxPiece = kMaxPiece;
    size_t m_maxDepth = kMaxDepth;
    FileKey m_key;
    int64_t m_end = -1;  // where the thread's last fetch of m_key ended; -1: none
    std::deque<std::unique_ptr<Window>> m_ahead;  // in file order, back to back
    std::vector<std::vector<char>> m_spare;       // see kMaxAhead
    std::unique_ptr<PlainStream> m_stream;
    // A stream of m_key brought nothing: the file is read without one.
    bool m_noStream = false;
};

// The calling thread's read-ahead.
ReadAhead& ThreadReadAhead();

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
