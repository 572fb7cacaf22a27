// Scripted HTTP stand-in for the remote peers (patch service, content
// servers, the agent's HTTP side, report intake), bound to 127.0.0.1 on an
// ephemeral port. A test scripts the answers per path and request number,
// points the code under test at Url(path), and asserts on the request log:
//
//     Standins::HttpServer server;
//     server.Script("/patch", {{.status = 500}, {.status = 200, .body = "ok"}});
//     RunCodeUnderTest(server.Url("/patch"));
//     EXPECT_EQ(server.Requests().at(0).method, "POST");
//
// Library mode serves through cpp-httplib. Raw mode speaks HTTP/1.1 over
// plain sockets so that an answer can break the protocol (a body cut short,
// a Content-Length that lies, a stall in the middle of the body) and logs
// the request headers in the order they came on the wire. Library mode logs
// them sorted by name and applies Range requests to 200 answers itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Standins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 200;
    HeaderList headers;  // sent as written, letter case kept
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool stall = false;                  // never answer; held until the server stops
    std::string redirect;                // Location; the status becomes 302 unless it is 3xx
    // Raw mode only:
    std::optional<size_t> cutAfter;  // send only this many body bytes, then close
    bool stallAfterSend = false;     // keep the connection open, silent, after sending
    size_t dripBytes = 0;            // send the body in pieces of this size...
    std::chrono::milliseconds dripEvery{0};  // ...with this pause before each later piece
    bool dropConnection = false;     // close the connection without answering
    // The body read from a file instead of `body` (large bodies without a copy).
    struct FileSlice {
        std::string path;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    std::optional<FileSlice> bodyFile;
};

struct LoggedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    HeaderList headers;
    std::string body;

    // First value of `name` (letter case ignored); empty when absent.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

class HttpServer {
public:
    enum class Mode { Library, Raw };

    // Binds 127.0.0.1 at `port` (0: any free port) and starts serving at
    // once; throws when the port is taken.
    explicit HttpServer(Mode mode = Mode::Library, int port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int Port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string Url(const std::string& path) const;

    // Request n (counted from 0) to `path` gets answers[n]; the last answer
    // repeats. A path without a script gets the default answer (404).
    void Script(const std::string& path, std::vector<Answer> answers);
    void SetDefaultAnswer(Answer answer);
    // Requests to `path` are answered by `responder`, which sees the request
    // and the answer the script (or the default) chose for it; the form
    // without a path serves every path that has no responder of its own.
    // Responders run on the serving threads.
    using Responder = std::function<Answer(const LoggedRequest& request, Answer scripted)>;
    void SetResponder(const std::string& path, Responder responder);
    void SetResponder(Responder responder);

    // Raw mode: answers that keep to the protocol leave the connection open
    // for the client's next request (off: every answer closes it).
    void SetKeepAlive(bool on);

    std::vector<LoggedRequest> Requests() const;
    size_t RequestCount(const std::string& path) const;

    // Ends held answers and stops serving; the destructor calls it.
    void Stop();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Standins
