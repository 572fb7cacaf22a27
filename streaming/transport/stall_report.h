// What the transport tells the program about a server that keeps a
// download waiting: each try of a range that a server left without a byte
// for as long as the request's idle time-out ended as a stall, reported
// as it ends, with the server, how long it was silent and how far the
// range had come. The download goes on (the next try, then the next
// server); the report lets the program say so in its log and on screen
// instead of waiting in silence.
//
// Thread safety: stalls are reported on the fetching threads; the
// observer runs under the report's lock, so once SetStallObserver has
// returned, the previous observer is never called again. An observer must
// not call into the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace Transport {

struct ServerStall {
    std::string server;     // the address and port the request went to; empty when no connection was made
    std::string url;        // the request's URL (server location and remote path)
    uint64_t silentMs = 0;  // since the last byte came (or the request began)
    uint64_t received = 0;  // bytes of the range that had come
    uint64_t expected = 0;  // bytes the range holds
    int32_t attempt = 0;    // the try that stalled, from 1
    int32_t attempts = 0;   // the tries the range gets at most
};

using StallObserver = std::function<void(const ServerStall&)>;

// Installs the observer of stalls (null: none).
void SetStallObserver(StallObserver observer);
void ReportStall(const ServerStall& stall);

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
