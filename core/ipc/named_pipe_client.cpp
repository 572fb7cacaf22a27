/*
 * Runs the client end of a pipe as a strict alternation: one framed request goes out, then one
 * framed reply is read to its end before KeepRunning is asked again. RunClient owns the socket and
 * closes it on each way out. ReceiveFrame reads through ReadFull, which calls WaitReadable before
 * each recv so that cancellation and silence are noticed while the peer sends nothing. Failures
 * are logged through the dispatcher where they are found, so callers further up only pass on the
 * result.
 */
#include "core/ipc/named_pipe.h"

#include "core/ipc/named_pipe_socket.h"
#include "platform/user.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Valdrex {
namespace NamedPipe {
namespace {

// Reads exactly `size` bytes. 1 done, 0 the peer closed, -1 an error (errno).
constexpr int kCancelCheckMs = 100;

// Waits until the socket has bytes, the idle time passed (ETIMEDOUT) or the
// dispatcher cancelled (ECANCELED). 1 readable, -1 otherwise.
int WaitReadable(Dispatcher& d, int fd, uint32_t idleMs) {
    // Counts expired slices only, so the limit rounds up to a multiple of 100 ms: an idle limit of
    // 250 runs out after three slices, at about 300 ms.
    uint32_t waited = 0;
    for (;;) {
        // Asked before each slice, so a cancel wins even when bytes are already waiting.
        if (d.IsCancelled()) {
            errno = ECANCELED;
            return -1;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, kCancelCheckMs);
        // A hang-up or socket error also makes poll return a positive count; the recv that follows
        // then reports it.
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
        if (ready == 0) waited += kCancelCheckMs;
        if (waited >= idleMs) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// Reads exactly `size` bytes. 1 done, 0 the peer closed, -1 an error (errno).
int ReadFull(Dispatcher& d, int fd, char* buffer, size_t size, uint32_t idleMs) {
    size_t got = 0;
    while (got < size) {
        // The idle limit starts afresh for each piece received, so it bounds the peer's silence
        // and not the whole transfer.
        if (WaitReadable(d, fd, idleMs) < 0) return -1;
        ssize_t n = recv(fd, buffer + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            // A close in mid-read gives the same 0 as one before the first byte; the bytes already
            // in the buffer are not reported.
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}

// The error number arrives by value, so neither Log nor close can change what is reported. Passing
// -1 as fd leaves the socket to the caller.
int Fail(Dispatcher& dispatcher, int fd, const char* format, const std::string& name, int error) {
    dispatcher.Log(format, name.c_str(), error);
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

namespace Detail {

int ReceiveFrame(int fd, Dispatcher& d, const std::string& name, uint32_t idleMs) {
    unsigned char header[4];
    int got = ReadFull(d, fd, reinterpret_cast<char*>(header), sizeof header, idleMs);
    if (got == 0) return Fail(d, -1, "Pipe (%s) disconnected. Errno: %d\n", name, 0);
    if (got < 0) return Fail(d, -1, "Error reading from pipe (%s). Errno: %d\n", name, errno);

    // The length is the peer's word: nothing near 4 GiB is waited for or
    // delivered.
    uint64_t remaining = Detail::ReadLength(header);
    if (remaining > kMaxReplyBytes)
        return Fail(d, -1, "Reply on pipe (%s) is too long. Errno: %d\n", name, EMSGSIZE);
    char chunk[kChunkBytes];
    while (remaining > 0) {
        // A 40000-byte reply arrives as chunks of 16384, 16384 and 7232 bytes, with `last` set on
        // the third. A zero length skips the loop, and OnData is not called.
        const size_t want = remaining < kChunkBytes ? static_cast<size_t>(remaining) : kChunkBytes;
        got = ReadFull(d, fd, chunk, want, idleMs);
        if (got == 0) return Fail(d, -1, "Pipe (%s) disconnected. Errno: %d\n", name, 0);
        if (got < 0) return Fail(d, -1, "Error reading from pipe (%s). Errno: %d\n", name, errno);
        remaining -= want;
        d.OnData(chunk, want, remaining == 0);
    }
    return 1;
}

}  // namespace Detail

int RunClient(Dispatcher* dispatcher) {
    Dispatcher& d = *dispatcher;
    const std::string name = d.GetName();
    sockaddr_un address;
    socklen_t addressLength = 0;
    if (!Detail::MakeAddress(name, &address, &addressLength))
        return Fail(d, -1, "Error connecting pipe (%s). Errno: %d\n", name, EINVAL);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(d, -1, "Error creating domain socket for pipe (%s). Errno: %d\n", name, errno);

    const uint32_t idleMs = d.GetIdleTimeoutMs();
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval idle{static_cast<time_t>(idleMs / 1000), static_cast<suseconds_t>((idleMs % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);  // bounds connect as well

    if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0)
        return Fail(d, fd, "Error connecting pipe (%s). Errno: %d\n", name, errno);
    // Requests carry the agent's token: speak only to a peer of our own user.
    if (!Detail::PeerIsUser(fd, Platform::UserId()))
        return Fail(d, fd, "Pipe (%s) is served by another user. Errno: %d\n", name, EPERM);

    std::string message, frame;
    while (d.KeepRunning()) {
        message.clear();
        d.GetOutgoing(message);
        if (!Detail::BuildFrame(message, &frame))
            return Fail(d, fd, "Error writing to pipe (%s). Errno: %d\n", name, EMSGSIZE);
        if (!Detail::SendAll(fd, frame.data(), frame.size(), static_cast<int>(idleMs)))
            return Fail(d, fd, "Error writing to pipe (%s). Errno: %d\n", name, errno);

        // ReceiveFrame has already logged the failure and left the socket open, so closing it is
        // all that remains.
        if (Detail::ReceiveFrame(fd, d, name, idleMs) < 0) {
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 0;
}

}  // namespace NamedPipe
}  // namespace Valdrex
