// Thin IPv4 TCP layer over BSD sockets: host resolution with a shuffled
// address list, socket creation, blocking and non-blocking connects,
// listening sockets, accepts and readiness waits, with an error number
// table of its own. Nothing in the program needs it today; it keeps the core
// library complete for tools and later modules.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Net {

using Socket = int;
constexpr Socket kNoSocket = -1;

// The system's IPv4 socket address (family AF_INET, port and address in
// network byte order, zero padding).
using Address = sockaddr_in;

// Error numbers of the layer (see GetLastError).
enum : int32_t {
    kErrorCreateSocket = 8000,
    kErrorSetNonBlocking = 8001,
    kErrorSetBlocking = 8002,
    kErrorSuppressSigPipe = 8003,
    kErrorResolve = 8004,
    kErrorReuseAddress = 8005,
    kErrorAccept = 8006,
    kErrorBind = 8007,
    kErrorListen = 8008,
    kErrorConnect = 8009,
    kErrorInProgress = 9000,
    kErrorWouldBlock = 9001,
};

// Contexts for translating a system error number.
enum : int32_t {
    kContextConnect = 7000,
    kContextSend = 7001,
    kContextReceive = 7002,
};

// Readiness bits reported by SelectMany and read by CheckConnectResult.
enum : int32_t {
    kReadable = 1,
    kWritable = 2,
};

bool Startup();
bool Cleanup();

// The layer's last error, kept per thread.
void SetLastError(int32_t number);
int32_t GetLastError();

int32_t GetSystemError();
void SetSystemError(int32_t number);

// 0 for 0; EINPROGRESS in the connect context gives 9000; EAGAIN in the
// send and receive contexts gives 9001; any other number stays as it is.
int32_t TranslateError(int32_t number, int32_t context);
int32_t TranslateSystemError(int32_t context);

// Resolves `host` (null: this machine's name) into at most *count IPv4
// addresses, sorted and then shuffled so that callers spread over them.
// *count becomes the number stored. False when nothing was found.
bool ResolveHost(const char* host, Address* addresses, int* count);
bool ResolveFirst(const char* host, Address* address);

// Orders addresses by their IPv4 value: -1, 0 or 1.
int CompareAddresses(const Address& a, const Address& b);

// a + rand() % (b - a); a when the bounds are equal.
int RandomInRange(int a, int b);

// A TCP socket. A buffer size of -1 leaves that buffer alone; 0 means 16384.
bool CreateSocket(Socket* out, int receiveSize, int sendSize);
bool SetBlocking(Socket s);
bool SetNonBlocking(Socket s);
// Closes *s (nothing for kNoSocket) and stores kNoSocket; keeps errno.
bool CloseSocket(Socket* s);

// True when connected. False with the socket kept while a non-blocking
// connect is in progress (last error 9000); any other failure closes the
// socket and sets 8009.
bool ConnectSocket(Socket* s, const Address& address);
bool ConnectAddress(const Address& address, Socket* out, int receiveSize, int sendSize, bool blocking);
bool ConnectToHost(const char* host, uint16_t port, Socket* out, int receiveSize, int sendSize, bool blocking);

// After a wait on a connecting socket: 0 when neither readiness bit is set,
// 1 when the connect succeeded, -1 (errno set to the socket's error) when
// it failed.
int CheckConnectResult(Socket s, int32_t readiness);

bool Listen(uint16_t port, Socket* out, bool reuseAddress, int backlog, int receiveSize, int sendSize,
            bool loopbackOnly, bool nonBlocking);
bool Accept(Socket listening, Socket* out, Address* peer);

// Waits up to timeoutMicros (negative: do not wait) for any of `count`
// sockets to become readable or writable. states[i] gets kReadable and
// kWritable bits; *count becomes the number of ready sockets (0 on error).
bool SelectMany(const Socket* sockets, int32_t* states, int* count, int64_t timeoutMicros);

// The lists end with kNoSocket and either may be null; each is rewritten in
// place to hold only its ready sockets. True when any socket was ready.
bool Select(Socket* readList, Socket* writeList, int64_t timeoutMicros);

// The ready sockets of SelectAny.
struct SocketSet {
    std::vector<Socket> sockets;
    bool Contains(Socket s) const;
};

// Waits on every given socket (kNoSocket entries are skipped) for reading
// and writing; the sets receive the ready ones. False when no socket was
// given or none became ready.
bool SelectAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutMicros, int count, const Socket* sockets);

}  // namespace Net
}  // namespace Valdrex
