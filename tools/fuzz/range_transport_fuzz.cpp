// Fuzz target for the range transport against a simulated content server
// on 127.0.0.1: the input picks the remote copy's layout (block digests,
// part files), the range, the tries, and how the server answers each
// request (right, for another range, without Content-Range, short, long,
// the whole file, a damaged digest, an error). Every fetch that reports
// success must hold exactly the file's bytes of the range, unless the
// server damaged bytes of a copy without digests (nothing can tell then).
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/util/run_control.h"
#include "streaming/transport/read_ahead.h"
#include "streaming/transport/transport.h"
#include "streaming/transport/transport_settings.h"
#include "tools/fuzz/loopback_server.h"


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace T = Valdrex::Streaming::Transport;
namespace M = Valdrex::Streaming::Manifests;

constexpr size_t kFileSize = 3000;

enum Answer : uint8_t {
    RIGHT, NEXT_RANGE, NO_RANGE, SHORT, LONG, WHOLE, DAMAGED, SERVER_ERROR, NOT_FOUND, kAnswers
};

struct Script {
    std::mutex mutex;
    std::string data;  // the file
    int32_t md5size = 0, splitsize = 0;
    std::vector<uint8_t> answers;  // by request number; later ones are right
    size_t next = 0;
    bool undetectable = false;  // damaged bytes without digests were served
};
Script g_script;

std::string Stream() {
    if (g_script.md5size <= 0) return g_script.data;
    std::string stream;
    for (size_t at = 0; at < g_script.data.size(); at += g_script.md5size) {
        const size_t n = std::min<size_t>(g_script.md5size, g_script.data.size() - at);
        stream.append(g_script.data, at, n);
        uint8_t digest[16];
        Valdrex::Hash::MD5(digest, g_script.data.data() + at, n);
        static const char kHex[] = "0123456789abcdef";
        for (uint8_t b : digest) {
            stream += kHex[b >> 4];
            stream += kHex[b & 15];
        }
    }
    return stream;
}

// The remote file a path names: "/f" or "/f.<k>".
bool RemoteFile(const std::string& path, std::string* bytes) {
    const std::string stream = Stream();
    if (path == "/f" && g_script.splitsize <= 0) {
        *bytes = stream;
        return true;
    }
    if (path.compare(0, 3, "/f.") != 0 || g_script.splitsize <= 0) return false;
    const size_t k = std::strtoul(path.c_str() + 3, nullptr, 10);
    const size_t part = g_script.splitsize + (g_script.splitsize / g_script.md5size) * 32;
    if (k * part >= stream.size()) return false;
    *bytes = stream.substr(k * part, part);
    return true;
}

std::string Respond(const std::string& request) {
    std::lock_guard<std::mutex> hold(g_script.mutex);
    const uint8_t answer = g_script.next < g_script.answers.size() ? g_script.answers[g_script.next] % kAnswers : RIGHT;
    ++g_script.next;
    const size_t space = request.find(' '), end = request.find(' ', space + 1);
    const std::string path = request.substr(space + 1, end - space - 1);
    std::string file;
    if (answer == SERVER_ERROR) return "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
    if (answer == NOT_FOUND || !RemoteFile(path, &file)) return "HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n";
    uint64_t first = 0, last = file.size() - 1;
    const size_t range = request.find("Range: bytes=");
    if (range != std::string::npos && answer != WHOLE) {
        char* after = nullptr;
        first = std::strtoull(request.c_str() + range + 13, &after, 10);
        last = std::strtoull(after + 1, nullptr, 10);
        if (last >= file.size()) last = file.size() - 1;
        if (first > last) return "HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n";
    }
    uint64_t servedFirst = first, servedLast = last;
    std::string labelled = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(file.size());
    if (answer == NEXT_RANGE) {
        const uint64_t length = last - first + 1;
        servedFirst = last + 1 + length <= file.size() ? last + 1 : 0;
        servedLast = servedFirst + length - 1;
        labelled = "bytes " + std::to_string(servedFirst) + "-" + std::to_string(servedLast) + "/" +
                   std::to_string(file.size());
    }
    std::string body = file.substr(servedFirst, servedLast - servedFirst + 1);
    if (answer == SHORT) body.resize(body.size() / 2);
    if (answer == LONG) body += std::string(40, 'x');
    if (answer == DAMAGED && !body.empty()) {
        body.back() = body.back() == '0' ? '1' : '0';
        if (g_script.md5size <= 0) g_script.undetectable = true;
    }
    std::string head = answer == WHOLE || range == std::string::npos ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial\r\n";
    if (answer != WHOLE && answer != NO_RANGE && range != std::string::npos) head += "Content-Range: " + labelled + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int StartServer() { return FuzzSupport::StartLoopbackServer(&Respond); }

void NoSleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int port = [] {
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &NoSleep;
        Valdrex::RunControl::SetSeamForTesting(seam);
        T::SetTransportRequestTimeout(2000);
        return StartServer();
    }();
    if (size < 8) return 0;
    M::TransportItem transport{"t"};
    const bool withTransport = data[0] & 1;
    // Blocks of at least 16 bytes and ranges of at most 400 keep a fetch to
    // a few dozen requests.
    transport.md5size = 16 + data[1] % 200;
    transport.splitsize = (data[2] & 1) ? 0 : transport.md5size * (1 + data[2] % 8);
    const uint16_t offset = static_cast<uint16_t>((data[3] | data[4] << 8) % kFileSize);
    const uint32_t count = 1 + static_cast<uint32_t>((data[5] | data[6] << 8) % std::min<size_t>(400, kFileSize - offset));
    const int32_t tries = 1 + data[7] % 3;
    {
        std::lock_guard<std::mutex> hold(g_script.mutex);
        if (g_script.data.empty()) {
            g_script.data.resize(kFileSize);
            for (size_t i = 0; i < kFileSize; ++i) g_script.data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        }
        g_script.md5size = withTransport ? transport.md5size : 0;
        g_script.splitsize = withTransport ? transport.splitsize : 0;
        g_script.answers.assign(data + 8, data + size);
        g_script.next = 0;
        g_script.undetectable = false;
    }
    Valdrex::URL::ServerList* list = new Valdrex::URL::ServerList;
    list->AddRef();
    const std::string server = "http://127.0.0.1:" + std::to_string(port) + "/";
    list->AddServer(server);
    T::TransportRequest request;
    request.transport = withTransport ? &transport : nullptr;
    request.remotePath = "f";
    request.url = server + "f";
    request.maxretry = tries;
    request.SetServers(list);
    request.scratchDestination = (data[0] & 2) != 0;
    std::string got(count, '\0');
    const bool ok = T::DownloadRangeBySource(request, got.data(), kFileSize, offset, count);
    // The range after it, as a reader going on through the file asks it:
    // a plain file's comes from a stream, a checked one's from a window.
    const uint32_t nextCount = std::min<uint32_t>(count, static_cast<uint32_t>(kFileSize - offset - count));
    std::string next(nextCount, '\0');
    const bool nextOk = ok && (data[0] & 4) && nextCount > 0 &&
                        T::DownloadRangeBySource(request, next.data(), kFileSize, offset + count, nextCount);
    T::ThreadReadAhead().Drop();
    list->Release();
    std::lock_guard<std::mutex> hold(g_script.mutex);
    if (ok && !g_script.undetectable && got != g_script.data.substr(offset, count)) std::abort();
    if (nextOk && !g_script.undetectable && next != g_script.data.substr(offset + count, nextCount)) std::abort();
    return 0;
}
