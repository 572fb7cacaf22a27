// Raw mode of HttpServer: HTTP/1.1 over plain sockets, one thread per
// connection, every answer followed by a close (or a silent stall).
#include "tools/standins/http_script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <list>
#include <memory>
#include <thread>

namespace Standins {
namespace {

// Limits the request head; ReadUntil adds 16 MiB to it as the cap on the whole buffer, so a body
// can go well past 64 KiB.
constexpr size_t kMaxHead = 64 * 1024;
// Accept and read loops wake this often to look at Stopping(), so an idle thread notices a stop
// within about 20 ms.
constexpr int kPollMs = 20;
// Piece size for undripped bodies; a body file is held in memory one piece at a time.
constexpr size_t kSendPiece = 256 * 1024;

const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// send() may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// write to a closed peer into an error return, where SIGPIPE would by default end the whole
// process. Empty input returns true without a send.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

class RawEngine final : public HttpServer::Impl {
public:
    explicit RawEngine(int port) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) throw std::runtime_error("HttpServer: no socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t length = sizeof address;
        // With port 0 the kernel picks the port during bind, so getsockname writes it back into
        // `address` for m_port. Connections queue from listen on, so a client may connect as soon
        // as the constructor returns.
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(m_listener);
            throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
        }
        m_port = ntohs(address.sin_port);
        // Started last, because the thread uses m_listener, and a throw above must find no running
        // thread.
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~RawEngine() override { Stop(); }

    int Port() const override { return m_port; }

    // Needs book.SignalStop() first, as HttpServer::Stop does: AcceptLoop ends only on Stopping(),
    // so the join would otherwise wait forever. The acceptor is joined before the listener is
    // closed and the list walked, since it uses both. A second call finds nothing joinable and
    // returns.
    void Stop() override {
        if (!m_acceptor.joinable()) return;
        m_acceptor.join();
        close(m_listener);
        for (auto& connection : m_connections) connection.thread.join();
        m_connections.clear();
    }

private:
    void AcceptLoop() {
        while (!book.Stopping()) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, kPollMs) <= 0) continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Answers go out as written: on a kept-alive connection Nagle's
            // wait for the client's delayed ACK would hold every small tail.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Joins the connections that have ended, so that a long run of
            // requests does not keep a thread per request.
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                // `done` is set after Serve and close, so the join below hardly waits; joining a
                // thread still serving would hold up new connections.
                if (!it->done->load()) {
                    ++it;
                    continue;
                }
                it->thread.join();
                it = m_connections.erase(it);
            }
            // The flag exists before the thread starts and is shared with it, since the list entry
            // is made only after the thread is already running.
            auto done = std::make_shared<std::atomic<bool>>(false);
            m_connections.push_back({std::thread([this, fd, done] {
                                         Serve(fd);
                                         close(fd);
                                         *done = true;
                                     }),
                                     done});
        }
    }

    // Reads until `done` says the buffer holds enough; false on close or stop.
    template <typename Done>
    bool ReadUntil(int fd, std::string& buffer, Done done) {
        char chunk[4096];
        // Checked before the first recv, so bytes left over from an earlier read can satisfy the
        // caller without touching the socket.
        while (!done()) {
            if (book.Stopping() || buffer.size() > kMaxHead + (1u << 24)) return false;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, kPollMs) <= 0) continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // Serves the requests of one connection in turn; without keep-alive,
    // or after an answer that breaks the protocol, the first one only.
    void Serve(int fd) {
        // Lives across requests: one recv may bring the start of the next request, which ServeOne
        // leaves at the front.
        std::string buffer;
        while (ServeOne(fd, buffer) && book.KeepAlive()) {
        }
    }

    // Answers the request at the front of `buffer` and removes it; true
    // when the connection may carry another request.
    bool ServeOne(int fd, std::string& buffer) {
        size_t headEnd = std::string::npos;
        // Stops at the blank line or once more than 64 KiB came without one; the second case
        // leaves headEnd at npos and closes the connection unanswered.
        if (!ReadUntil(fd, buffer, [&] {
                headEnd = buffer.find("\r\n\r\n");
                return headEnd != std::string::npos || buffer.size() > kMaxHead;
            }) ||
            headEnd == std::string::npos)
            return false;

        LoggedRequest request;
        size_t lineEnd = buffer.find("\r\n");
        const std::string requestLine = buffer.substr(0, lineEnd);
        size_t space1 = requestLine.find(' ');
        // When no space was found, space1 + 1 wraps to 0 and this search fails too. For "GET
        // /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving target "/a?x=1" and path "/a".
        size_t space2 = requestLine.find(' ', space1 + 1);
        if (space1 == std::string::npos || space2 == std::string::npos) return false;
        request.method = requestLine.substr(0, space1);
        request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        size_t contentLength = 0;
        // headEnd is also where the last header line ends, so `at` then becomes headEnd + 2 and
        // the loop stops; with no headers it starts there.
        for (size_t at = lineEnd + 2; at < headEnd;) {
            size_t end = buffer.find("\r\n", at);
            const std::string line = buffer.substr(at, end - at);
            at = end + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(line.substr(0, colon), value);
            if (strcasecmp(request.headers.back().first.c_str(), "Content-Length") == 0)
                contentLength = std::strtoull(value.c_str(), nullptr, 10);
        }
        const size_t bodyStart = headEnd + 4;
        if (!ReadUntil(fd, buffer, [&] { return buffer.size() >= bodyStart + contentLength; })) return false;
        request.body = buffer.substr(bodyStart, contentLength);
        buffer.erase(0, bodyStart + contentLength);
        // Read now, because the request is moved into the book next.
        const bool head = request.method == "HEAD";

        const Answer answer = book.Take(std::move(request));
        if (!HoldAnswer(book, answer) || answer.dropConnection) return false;

        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : answer.headers) {
            out += name + ": " + value + "\r\n";
            hasLength = hasLength || strcasecmp(name.c_str(), "Content-Length") == 0;
        }
        if (!answer.redirect.empty()) out += "Location: " + answer.redirect + "\r\n";
        const size_t total = answer.bodyFile ? static_cast<size_t>(answer.bodyFile->length) : answer.body.size();
        // A scripted Content-Length goes out unchanged, even if it differs from the body.
        if (!hasLength) out += "Content-Length: " + std::to_string(total) + "\r\n";
        // Only answers that keep to the protocol leave the connection open.
        const bool keep = book.KeepAlive() && !answer.cutAfter && !answer.stallAfterSend;
        out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!SendAll(fd, out)) return false;
        // A 10-byte body with cutAfter 4 announces 10 by default and sends 4; HEAD announces the
        // length and sends none.
        const size_t limit = head ? 0 : std::min(total, answer.cutAfter.value_or(total));
        const size_t piece = answer.dripBytes ? answer.dripBytes : kSendPiece;
        int file = -1;
        if (answer.bodyFile && limit > 0 && (file = open(answer.bodyFile->path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            return false;
        std::string chunk;
        bool sent = true;
        // With limit 10 and dripBytes 4, pieces of 4, 4 and 2 bytes go out, with a pause before
        // the second and third.
        for (size_t at = 0; sent && at < limit; at += piece) {
            if (at > 0 && answer.dripBytes && book.WaitForStop(answer.dripEvery)) {
                sent = false;
                break;
            }
            const size_t n = std::min(piece, limit - at);
            if (file >= 0) {
                chunk.resize(n);
                // A short read counts as failure, so a slice reaching past the file's end closes
                // the connection.
                const ssize_t got = pread(file, chunk.data(), n, static_cast<off_t>(answer.bodyFile->offset + at));
                sent = got == static_cast<ssize_t>(n) && SendAll(fd, chunk);
            } else {
                sent = SendAll(fd, answer.body.substr(at, n));
            }
        }
        if (file >= 0) close(file);
        if (sent && answer.stallAfterSend) book.WaitForStop(std::nullopt);
        return sent && keep;
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Connection> m_connections;  // touched by the acceptor until it is joined
};

}  // namespace

std::unique_ptr<HttpServer::Impl> MakeRawEngine(int port) { return std::make_unique<RawEngine>(port); }

}  // namespace Standins
