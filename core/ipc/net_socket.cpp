/*
 * Wraps IPv4 TCP sockets: resolving names, connecting, listening, accepting and waiting for
 * readiness. A failed socket operation records a module error code for the calling thread, kept
 * apart from errno. Connecting runs from ConnectToHost through ConnectAddress to ConnectSocket; a
 * non-blocking connect is then finished by waiting with one of the select functions and passing
 * the readiness to CheckConnectResult. The select functions share WaitFor, and differ in how they
 * take the sockets and hand back the result.
 */
#include "core/ipc/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace Valdrex {
namespace Net {

namespace {

// One value per thread, so a failure on one thread does not overwrite what another is about to
// read.
thread_local int32_t t_lastError = 0;

constexpr int kDefaultBufferSize = 16384;
constexpr size_t kMaxHostName = 256;

// Shuffling uses its own generator so that resolving never disturbs the
// sequence other code draws from rand().
std::minstd_rand& ShuffleGenerator() {
    thread_local std::minstd_rand gen(std::random_device{}());
    return gen;
}

uint32_t HostOrder(const Address& a) { return ntohl(a.sin_addr.s_addr); }

// A size of -1 keeps the system's setting and 0 selects kDefaultBufferSize. The size is only a
// wish: a failing setsockopt is ignored and the socket is still used.
void SetBufferSize(Socket s, int option, int size) {
    if (size == -1) return;
    if (size == 0) size = kDefaultBufferSize;
    int current = 0;
    socklen_t len = sizeof(current);
    if (getsockopt(s, SOL_SOCKET, option, &current, &len) == 0 && current == size) return;
    setsockopt(s, SOL_SOCKET, option, &size, sizeof(size));
}

bool SetFlag(Socket s, bool nonBlocking) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    // Changes the one bit and keeps the other status flags; the second fcntl is skipped when the
    // mode is already right.
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(s, F_SETFL, wanted) == 0;
}

// Linux has no per-socket switch for SIGPIPE: writers pass MSG_NOSIGNAL.
bool SuppressSigPipe(Socket) { return true; }

// poll() in place of select(): no limit on descriptor numbers.
int WaitFor(pollfd* fds, size_t n, int64_t timeoutMicros) {
    // Negative timeouts become 0, so the call checks once and returns; there is no way to ask for
    // an endless wait.
    if (timeoutMicros < 0) timeoutMicros = 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeoutMicros / 1000000);
    // The remainder is turned into nanoseconds: 1500000 us gives 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>((timeoutMicros % 1000000) * 1000);
    int rc;
    do {
        // After a signal the wait begins again with the full timeout, so frequent signals can
        // stretch it.
        rc = ppoll(fds, n, &ts, nullptr);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Hang-up and error count as readable because a read would return at once with the end of data or
// the error.
bool IsReadable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }
// An error counts as writable too, so that a failed non-blocking connect wakes a caller waiting to
// write.
bool IsWritable(short revents) { return (revents & (POLLOUT | POLLERR)) != 0; }

}  // namespace

// Linux sockets need no process-wide setup, so this and Cleanup have nothing to do.
bool Startup() { return true; }
bool Cleanup() { return true; }

void SetLastError(int32_t number) { t_lastError = number; }
int32_t GetLastError() { return t_lastError; }

int32_t GetSystemError() { return errno; }
void SetSystemError(int32_t number) { errno = number; }

// Gives a code its module meaning only in the matching context: EAGAIN becomes kErrorWouldBlock
// for send and receive, but passes through unchanged for connect.
int32_t TranslateError(int32_t number, int32_t context) {
    if (number == 0) return 0;
    if (context == kContextConnect && number == EINPROGRESS) return kErrorInProgress;
    if ((context == kContextSend || context == kContextReceive) && (number == EAGAIN || number == EWOULDBLOCK))
        return kErrorWouldBlock;
    return number;
}

// Reads errno, so call it before anything else can change it.
int32_t TranslateSystemError(int32_t context) { return TranslateError(errno, context); }

// On entry *count is the capacity of `addresses`, on return the number filled in. A null host
// means this machine's own name. The results have port 0, are free of duplicates and come in
// random order.
bool ResolveHost(const char* host, Address* addresses, int* count) {
    if (addresses == nullptr || count == nullptr || *count <= 0) return false;
    // One byte longer than gethostname is told, so the zero fill terminates even a name that takes
    // up the whole limit.
    char ownName[kMaxHostName + 1] = {};
    if (host == nullptr) {
        if (gethostname(ownName, kMaxHostName) != 0) return false;
        host = ownName;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        *count = 0;
        return false;
    }
    int n = 0;
    // Stops at the caller's capacity; duplicates do not use up any of it.
    for (addrinfo* ai = found; ai != nullptr && n < *count; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // getaddrinfo lists an address once per socket type; keep one.
        bool seen = std::any_of(addresses, addresses + n,
                                [&](const Address& a) { return a.sin_addr.s_addr == in->sin_addr.s_addr; });
        if (seen) continue;
        Address a{};
        a.sin_family = AF_INET;
        a.sin_addr = in->sin_addr;
        addresses[n++] = a;
    }
    freeaddrinfo(found);
    *count = n;
    if (n == 0) return false;
    // Sorting first makes the shuffle start from the same order however the resolver listed the
    // addresses.
    std::sort(addresses, addresses + n,
              [](const Address& a, const Address& b) { return CompareAddresses(a, b) < 0; });
    std::minstd_rand& gen = ShuffleGenerator();
    for (int i = 0; i < n; ++i) {
        // Picks from the places not yet settled: with three addresses the offset is 0 to 2, then 0
        // to 1, then 0.
        int offset = static_cast<int>(gen() % static_cast<unsigned>(n - i));
        if (offset != 0) std::swap(addresses[i], addresses[i + offset]);
    }
    return true;
}

// Because ResolveHost shuffles, repeated calls can return different addresses of one host, which
// spreads connections over them.
bool ResolveFirst(const char* host, Address* address) {
    Address found[64];
    int count = 64;
    if (!ResolveHost(host, found, &count)) return false;
    *address = found[0];
    return true;
}

// Compares the address alone; ports are ignored.
int CompareAddresses(const Address& a, const Address& b) {
    uint32_t x = HostOrder(a);
    uint32_t y = HostOrder(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int RandomInRange(int a, int b) {
    // Avoids a modulo by zero. Otherwise b is excluded: for 3 and 7 the result is 3, 4, 5 or 6.
    if (a == b) return a;
    return a + std::rand() % (b - a);
}

bool CreateSocket(Socket* out, int receiveSize, int sendSize) {
    Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        *out = kNoSocket;
        SetLastError(kErrorCreateSocket);
        return false;
    }
    // Buffer sizes are set before connect or listen, because TCP settles its window scaling during
    // the handshake.
    SetBufferSize(s, SO_RCVBUF, receiveSize);
    SetBufferSize(s, SO_SNDBUF, sendSize);
    SuppressSigPipe(s);
    *out = s;
    return true;
}

bool SetBlocking(Socket s) {
    if (SetFlag(s, false)) return true;
    SetLastError(kErrorSetBlocking);
    return false;
}

bool SetNonBlocking(Socket s) {
    if (SetFlag(s, true)) return true;
    SetLastError(kErrorSetNonBlocking);
    return false;
}

// Accepts a null pointer or an already closed handle, so clean-up paths can call it freely. It
// resets the handle, which prevents a second close.
bool CloseSocket(Socket* s) {
    if (s == nullptr || *s == kNoSocket) return true;
    // Keeps the errno of the failure that led here from being replaced by the clean-up calls.
    int saved = errno;
    SetFlag(*s, false);
    close(*s);
    *s = kNoSocket;
    errno = saved;
    return true;
}

// False has two meanings, told apart by GetLastError: with kErrorInProgress the socket stays open
// and the connect goes on; with kErrorConnect it has been closed and *s reset.
bool ConnectSocket(Socket* s, const Address& address) {
    if (connect(*s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    int32_t err = TranslateSystemError(kContextConnect);
    if (err == kErrorInProgress) {
        SetLastError(kErrorInProgress);
        return false;
    }
    CloseSocket(s);
    SetLastError(kErrorConnect);
    return false;
}

bool ConnectAddress(const Address& address, Socket* out, int receiveSize, int sendSize, bool blocking) {
    Address a = address;
    a.sin_family = AF_INET;
    if (!CreateSocket(out, receiveSize, sendSize)) return false;
    // The mode has to be set before connecting, since it decides whether connect waits for the
    // handshake.
    if (!(blocking ? SetBlocking(*out) : SetNonBlocking(*out))) {
        CloseSocket(out);
        return false;
    }
    return ConnectSocket(out, a);
}

// *out must be initialised by the caller, to kNoSocket or a socket to give up, because a failed
// lookup closes whatever it holds.
bool ConnectToHost(const char* host, uint16_t port, Socket* out, int receiveSize, int sendSize, bool blocking) {
    Address a{};
    if (!ResolveFirst(host, &a)) {
        SetLastError(kErrorResolve);
        CloseSocket(out);
        return false;
    }
    // Ports travel in network byte order: 80 is stored as the bytes 00 50.
    a.sin_port = htons(port);
    return ConnectAddress(a, out, receiveSize, sendSize, blocking);
}

// Returns 0 while the connect is pending, 1 once connected and -1 on failure with the reason in
// errno. Readiness alone does not mean success, so SO_ERROR decides.
int CheckConnectResult(Socket s, int32_t readiness) {
    if ((readiness & (kReadable | kWritable)) == 0) return 0;
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError == 0) return 1;
    errno = soError;
    return -1;
}

bool Listen(uint16_t port, Socket* out, bool reuseAddress, int backlog, int receiveSize, int sendSize,
            bool loopbackOnly, bool nonBlocking) {
    if (!CreateSocket(out, receiveSize, sendSize)) return false;
    int32_t error = 0;
    int one = 1;
    // SO_REUSEADDR must be set before bind to have an effect; it allows a restart while old
    // connections on the port are still in TIME_WAIT.
    if (reuseAddress && setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        error = kErrorReuseAddress;
    } else if (nonBlocking && !SetNonBlocking(*out)) {
        error = kErrorSetNonBlocking;
    } else {
        Address a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        if (bind(*out, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
            error = kErrorBind;
        } else if (listen(*out, backlog) != 0) {
            error = kErrorListen;
        }
    }
    if (error == 0) return true;
    // The error is recorded after the close and replaces any code set by a helper on the way.
    CloseSocket(out);
    SetLastError(error);
    return false;
}

bool Accept(Socket listening, Socket* out, Address* peer) {
    Address a{};
    socklen_t len = sizeof(a);
    // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it starts out
    // blocking.
    Socket s = accept4(listening, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (s < 0) {
        *out = kNoSocket;
        SetLastError(kErrorAccept);
        return false;
    }
    if (!SuppressSigPipe(s)) {
        CloseSocket(&s);
        *out = kNoSocket;
        SetLastError(kErrorSuppressSigPipe);
        return false;
    }
    *out = s;
    if (peer != nullptr) *peer = a;
    return true;
}

// *count goes in as the number of sockets and comes back as the number that are ready; states[i]
// belongs to sockets[i].
bool SelectMany(const Socket* sockets, int32_t* states, int* count, int64_t timeoutMicros) {
    const int n = *count;
    if (n <= 0) {
        *count = 0;
        return false;
    }
    std::vector<pollfd> fds(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) fds[static_cast<size_t>(i)] = pollfd{sockets[i], POLLIN | POLLOUT, 0};
    int ready = 0;
    if (WaitFor(fds.data(), fds.size(), timeoutMicros) > 0) {
        for (int i = 0; i < n; ++i) {
            short re = fds[static_cast<size_t>(i)].revents;
            states[i] = (IsWritable(re) ? kWritable : 0) + (IsReadable(re) ? kReadable : 0);
            // poll may flag a socket for something other than reading or writing, such as an
            // invalid descriptor; its state stays 0 and it is not counted.
            if (states[i] != 0) ++ready;
        }
    } else {
        // A timeout or a failed wait clears the states, so no old values remain.
        std::fill(states, states + n, 0);
    }
    *count = ready;
    return ready > 0;
}

// Both lists end with kNoSocket and either may be null. They are rewritten in place to hold just
// the ready sockets: {5, 7, 9, kNoSocket} with only 7 ready becomes {7, kNoSocket}.
bool Select(Socket* readList, Socket* writeList, int64_t timeoutMicros) {
    std::vector<pollfd> fds;
    size_t reads = 0;
    // Read entries fill positions 0 to reads - 1 and write entries follow, which is how the
    // rewrites below find their part.
    for (Socket* p = readList; p != nullptr && *p != kNoSocket; ++p, ++reads) fds.push_back({*p, POLLIN, 0});
    for (Socket* p = writeList; p != nullptr && *p != kNoSocket; ++p) fds.push_back({*p, POLLOUT, 0});
    // With nothing to watch, the result is false at once, without waiting for the timeout.
    bool any = !fds.empty() && WaitFor(fds.data(), fds.size(), timeoutMicros) > 0;
    auto rewrite = [&](Socket* list, size_t first, size_t end, bool (*ready)(short)) {
        if (list == nullptr) return;
        Socket* w = list;
        for (size_t i = first; i < end; ++i) {
            // Takes the descriptor from fds and not from the list, whose front may already be
            // overwritten.
            if (any && ready(fds[i].revents)) *w++ = fds[i].fd;
        }
        *w = kNoSocket;
    };
    rewrite(readList, 0, reads, IsReadable);
    rewrite(writeList, reads, fds.size(), IsWritable);
    return any;
}

bool SocketSet::Contains(Socket s) const { return std::find(sockets.begin(), sockets.end(), s) != sockets.end(); }

bool SelectAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutMicros, int count, const Socket* sockets) {
    // Cleared before any early return, so a false result leaves both sets empty.
    if (readSet != nullptr) readSet->sockets.clear();
    if (writeSet != nullptr) writeSet->sockets.clear();
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        // kNoSocket entries are skipped, so callers may pass arrays with gaps.
        if (sockets[i] != kNoSocket) fds.push_back({sockets[i], POLLIN | POLLOUT, 0});
    }
    if (fds.empty()) return false;
    if (WaitFor(fds.data(), fds.size(), timeoutMicros) <= 0) return false;
    bool any = false;
    for (const pollfd& p : fds) {
        if (IsReadable(p.revents)) {
            // Set even when the matching set is null, so a caller can ask just whether something
            // is ready. A socket can land in both sets.
            any = true;
            if (readSet != nullptr) readSet->sockets.push_back(p.fd);
        }
        if (IsWritable(p.revents)) {
            any = true;
            if (writeSet != nullptr) writeSet->sockets.push_back(p.fd);
        }
    }
    return any;
}

}  // namespace Net
}  // namespace Valdrex
