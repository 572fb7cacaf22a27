// Fuzz target for the named-pipe client's frame reader: any bytes from the
// peer are one reply frame delivered whole in bounded chunks, or a clean
// failure; a length past the bound is refused before its bytes are waited
// for. The bytes come through a socket pair whose far end is closed after
// them, as a peer that hangs up.
#include "core/ipc/named_pipe.h"
#include "core/ipc/named_pipe_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace NP = Valdrex::NamedPipe;

class Checker : public NP::Dispatcher {
public:
    void OnData(const char* bytes, size_t length, bool last) override {
        if (done || length == 0 || length > NP::kChunkBytes) std::abort();
        payload.append(bytes, length);
        done = last;
    }
    void GetOutgoing(std::string&) override {}
    bool KeepRunning() override { return false; }
    std::string GetName() override { return "fuzz"; }
    void Log(const char*, const char*, int) override { ++logs; }

    std::string payload;
    bool done = false;
    int logs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(pair[1]);

    Checker checker;
    const int result = NP::Detail::ReceiveFrame(pair[0], checker, "fuzz", 1000);
    close(pair[0]);

    uint32_t length = 0;
    if (sent >= 4) std::memcpy(&length, data, 4);
    const bool whole = sent >= 4 && length <= NP::kMaxReplyBytes && sent - 4 >= length;
    if (whole) {
        // Exactly the announced bytes, the last chunk marked, nothing logged.
        if (result != 1 || checker.logs != 0 || checker.payload.size() != length) std::abort();
        if (length > 0 && (!checker.done || std::memcmp(checker.payload.data(), data + 4, length) != 0)) std::abort();
    } else {
        // A cut or refused frame: failed, logged once, never marked complete.
        if (result != -1 || checker.logs != 1 || checker.done) std::abort();
    }
    return 0;
}
