/*
 * Answers GET requests from a folder and bends the answers on demand. Respond, registered with the
 * HTTP server, asks FaultFor which fault applies, settles error statuses, stalls and drops at
 * once, then works out the byte range and lets the remaining faults alter the prepared answer. The
 * setters may run while requests are being served, so fault lists, counters, stop offsets and drip
 * settings are touched only under m_mutex.
 */
#include "tools/standins/content_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Standins {
namespace {

constexpr size_t kLongBodyExtra = 64;

// Compares whole parts between slashes: "/a/../b" is refused, while "/a..b" passes. "/" passes
// too, but is then answered 404 because the root is not a regular file.
bool SafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// "bytes=a-b" or "bytes=a-" over a file of `size` bytes; false when absent
// or not of that form.
bool ParseRange(const std::string& header, uint64_t size, uint64_t* first, uint64_t* last) {
    if (header.compare(0, 6, "bytes=") != 0) return false;
    const std::string bounds = header.substr(6);
    const size_t dash = bounds.find('-');
    // A dash in first place is the suffix form "bytes=-5", which is not supported.
    if (dash == std::string::npos || dash == 0) return false;
    char* end = nullptr;
    *first = std::strtoull(bounds.c_str(), &end, 10);
    // The number must end exactly at the dash, so "bytes=1x-5" is refused.
    if (end != bounds.c_str() + dash) return false;
    if (dash + 1 == bounds.size()) {
        *last = size ? size - 1 : 0;
    } else {
        *last = std::strtoull(bounds.c_str() + dash + 1, &end, 10);
        if (*end != '\0' || *last < *first) return false;
        // An end beyond the file is cut to its last byte: "bytes=5-99" over 10 bytes becomes 5 to
        // 9. A start beyond the file is left for the caller to refuse.
        if (*last >= size) *last = size ? size - 1 : 0;
    }
    return true;
}

// Answers the bytes really read, which may be fewer than `length`, and an empty string when the
// file cannot be opened or read.
std::string ReadSlice(const std::string& path, uint64_t offset, uint64_t length) {
    std::string bytes(length, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

}  // namespace

ContentServer::ContentServer(std::string root) : m_root(std::move(root)), m_server(HttpServer::Mode::Raw) {
    // The responder keeps a pointer to this object, which is one reason why it cannot be copied.
    // The Answer passed in is ignored; Respond builds its own.
    m_server.SetResponder([this](const LoggedRequest& request, Answer) { return Respond(request); });
    m_server.SetKeepAlive(true);
}

ContentServer::~ContentServer() { Stop(); }

int ContentServer::Port() const { return m_server.Port(); }

std::string ContentServer::BaseUrl() const { return m_server.Url("/"); }

// Replaces an earlier list for the path but leaves its request counter alone: a list set after two
// requests continues with faults[2].
void ContentServer::ScriptFaults(const std::string& path, std::vector<ContentFault> faults) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_faults[path] = std::move(faults);
}

void ContentServer::SetFaultForAll(ContentFault fault) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_allFault = fault;
}

void ContentServer::StopMidBodyAt(const std::string& path, std::optional<uint64_t> offset) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (offset) {
        m_stopAt[path] = *offset;
    } else {
        m_stopAt.erase(path);
    }
}

void ContentServer::SetDrip(size_t bytes, std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // At least one byte a piece, or a drip would never get anywhere.
    m_dripBytes = bytes ? bytes : 1;
    m_dripEvery = every;
}

std::vector<LoggedRequest> ContentServer::Requests() const { return m_server.Requests(); }

size_t ContentServer::RequestCount(const std::string& path) const { return m_server.RequestCount(path); }

void ContentServer::Stop() { m_server.Stop(); }

// Holds one fault per path and start byte; scripting the same pair again replaces it.
void ContentServer::ScriptRangeFault(const std::string& path, uint64_t first, ContentFault fault) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_rangeFaults[{path, first}] = fault;
}

ContentFault ContentServer::FaultFor(const LoggedRequest& request) {
    const std::string& path = request.path;
    std::lock_guard<std::mutex> hold(m_mutex);
    // Counted before the range faults are looked at, so a request that meets one still uses up its
    // number in the path's list.
    const size_t number = m_counts[path]++;
    const std::string range = request.Header("Range");
    if (!m_rangeFaults.empty() && range.rfind("bytes=", 0) == 0) {
        char* end = nullptr;
        const uint64_t first = std::strtoull(range.c_str() + 6, &end, 10);
        auto scripted = m_rangeFaults.find({path, first});
        // The first test rules out a header with no number after "bytes=", which would otherwise
        // count as start 0.
        if (end != range.c_str() + 6 && scripted != m_rangeFaults.end()) {
            const ContentFault fault = scripted->second;
            // Used once: a retry of the same range is no longer caught here.
            m_rangeFaults.erase(scripted);
            return fault;
        }
    }
    auto it = m_faults.find(path);
    // A path with a list never falls back to m_allFault, even after the list has run out. With
    // {ServerError} the first request gets 500 and the second is served normally.
    if (it != m_faults.end()) return number < it->second.size() ? it->second[number] : ContentFault::None;
    return m_allFault;
}

Answer ContentServer::Respond(const LoggedRequest& request) {
    const ContentFault fault = FaultFor(request);
    Answer answer;
    // These faults are settled before the file is looked up, so they also work for paths that do
    // not exist.
    switch (fault) {
    case ContentFault::NotFound: answer.status = 404; return answer;
    case ContentFault::Forbidden: answer.status = 403; return answer;
    case ContentFault::BadRequest: answer.status = 400; return answer;
    case ContentFault::ServerError: answer.status = 500; return answer;
    case ContentFault::Stall: answer.stall = true; return answer;
    case ContentFault::DropConnection: answer.dropConnection = true; return answer;
    default: break;
    }

    struct stat info {};
    const std::string file = m_root + request.path;
    if (request.method != "GET" || !SafePath(request.path) || stat(file.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        answer.status = 404;
        return answer;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint64_t first = 0, last = size ? size - 1 : 0;
    const std::string range = request.Header("Range");
    const bool ranged = !range.empty() && fault != ContentFault::IgnoreRange;
    if (ranged) {
        if (!ParseRange(range, size, &first, &last) || first >= size) {
            answer.status = 416;
            answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return answer;
        }
        if (fault == ContentFault::WrongRange) {
            // As a proxy that mixes up its cached ranges: the next range,
            // labelled honestly.
            const uint64_t length = last - first + 1;
            // In a file of 100 bytes, 0-29 becomes 30-59, as 30 + 30 fits. 80-99 has no room for
            // 20 more bytes after it and becomes 0-19.
            first = last + 1 + length <= size ? last + 1 : 0;
            last = first + length - 1;
        }
        answer.status = 206;
        if (fault != ContentFault::UnlabelledRange)
            answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                         "/" + std::to_string(size));
    }
    // For an empty file first and last are both 0, which the formula would count as one byte.
    const uint64_t length = size ? last - first + 1 : 0;
    answer.bodyFile = Answer::FileSlice{file, first, length};
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        auto stop = m_stopAt.find(request.path);
        // With the stop at 50, the range 40-99 sends 10 bytes, 60-99 sends none and 0-49 goes out
        // whole. CutBody and StopMidBody below overwrite this cut with their own.
        if (stop != m_stopAt.end() && length > 0 && last >= stop->second) {
            answer.cutAfter = static_cast<size_t>(first >= stop->second ? 0 : stop->second - first);
            answer.stallAfterSend = true;
        }
    }

    switch (fault) {
    case ContentFault::SlowDrip: {
        std::lock_guard<std::mutex> hold(m_mutex);
        answer.dripBytes = m_dripBytes;
        answer.dripEvery = m_dripEvery;
        break;
    }
    // Shortening the slice itself shortens the announced length too, so the answer looks complete.
    // CutBody leaves the slice alone and only ends the sending early.
    case ContentFault::ShortBody: answer.bodyFile->length = length / 2; break;
    case ContentFault::CutBody: answer.cutAfter = static_cast<size_t>(length / 2); break;
    case ContentFault::StopMidBody:
        answer.cutAfter = static_cast<size_t>(length / 2);
        answer.stallAfterSend = true;
        break;
    case ContentFault::LongBody:
        // A slice cannot reach past the end of the file, so the body is built in memory instead.
        answer.bodyFile.reset();
        answer.body = ReadSlice(file, first, length) + std::string(kLongBodyExtra, 'x');
        break;
    case ContentFault::WrongDigest:
        answer.bodyFile.reset();
        answer.body = ReadSlice(file, first, length);
        if (!answer.body.empty()) {
            char& c = answer.body.back();
            // Swapping this way always changes the byte and leaves a hex digit in its place.
            c = c == '0' ? '1' : '0';
        }
        break;
    default: break;
    }
    return answer;
}

// Binding with port 0 lets the system pick a free port. The socket never listens and is closed
// again, so only the number is used; port 9 remains if any step fails.
std::string RefusedServerUrl() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 9;  // discard: closed on a test machine
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace Standins
