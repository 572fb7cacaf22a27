// Content-server stand-in: serves a folder over HTTP on 127.0.0.1 as the
// content servers do. GET of a file answers 200 with the whole file, or 206
// with Content-Range for a "Range: bytes=a-b" request; a path outside the
// folder or not a file answers 404. Manifests, remote copies with block
// digests and their part files are plain files of the folder (see
// content_package.h for the helper that writes them). Connections stay
// open for the client's next request, as a content server keeps them.
//
// Faults are scripted per path and request number, as a content server
// misbehaves: error statuses, a stall, a slow drip, a body cut short or too
// long, a 200 that ignores the Range, a 206 for another range, a damaged
// block digest, a dropped connection. Stop() (or destruction) refuses every later connection.
// Several instances on one folder form a server list.
//
//     Standins::ContentServer server(dir.path());
//     server.ScriptFaults("/data/a.bin", {ContentFault::ServerError});
//     Fetch(server.BaseUrl() + "data/a.bin");  // 500, then served
#pragma once

#include "tools/standins/http_server.h"

#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace Standins {

enum class ContentFault {
    None,
    NotFound,        // 404
    Forbidden,       // 403
    BadRequest,      // 400
    ServerError,     // 500
    Stall,           // accepts the request and never answers
    SlowDrip,        // the right answer, in small pieces with pauses
    ShortBody,       // a complete answer with half of the bytes asked
    LongBody,        // 64 bytes more than the range asked
    IgnoreRange,     // 200 with the whole file
    WrongDigest,     // the answer's last byte (a digest character) changed
    DropConnection,  // closes the connection without answering
    CutBody,         // announces the whole range, sends half of it, then closes
    WrongRange,      // 206 for the range of the same length that follows (from byte 0 at the end)
    UnlabelledRange, // 206 with the right bytes but no Content-Range
    StopMidBody,     // announces the whole range, sends half of it, then stays silent with the connection open
};

class ContentServer {
public:
    explicit ContentServer(std::string root);
    ~ContentServer();
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    int Port() const;
    // "http://127.0.0.1:<port>/"
    std::string BaseUrl() const;

    // Request n (from 0) to `path` meets faults[n]; later ones are served.
    void ScriptFaults(const std::string& path, std::vector<ContentFault> faults);
    // The first request to `path` whose range starts at byte `first` meets
    // `fault` instead, whatever its place in the order (requests in flight
    // side by side arrive in any order).
    void ScriptRangeFault(const std::string& path, uint64_t first, ContentFault fault);
    // Every request not scripted otherwise meets `fault`.
    void SetFaultForAll(ContentFault fault);
    // Every answer to `path` that reaches its byte `offset` sends the bytes
    // before it and then stays silent with the connection open, as a
    // server that stops in the middle of a body (none: answers whole).
    void StopMidBodyAt(const std::string& path, std::optional<uint64_t> offset);
    // The pieces of SlowDrip (default 512 bytes every 20 ms).
    void SetDrip(size_t bytes, std::chrono::milliseconds every);

    std::vector<LoggedRequest> Requests() const;
    size_t RequestCount(const std::string& path) const;

    // Ends held answers and stops listening: later connections are refused.
    void Stop();

private:
    Answer Respond(const LoggedRequest& request);
    ContentFault FaultFor(const LoggedRequest& request);

    const std::string m_root;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<ContentFault>> m_faults;
    std::map<std::string, size_t> m_counts;
    std::map<std::pair<std::string, uint64_t>, ContentFault> m_rangeFaults;
    std::map<std::string, uint64_t> m_stopAt;
    ContentFault m_allFault = ContentFault::None;
    size_t m_dripBytes = 512;
    std::chrono::milliseconds m_dripEvery{20};
    HttpServer m_server;  // last: it serves until it is destroyed
};

// A URL on 127.0.0.1 whose port nothing listens on: connections are refused.
std::string RefusedServerUrl();

}  // namespace Standins
