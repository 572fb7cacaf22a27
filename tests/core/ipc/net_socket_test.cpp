/*
 * Exercises the socket helpers over loopback TCP: error translation, buffer sizes, connecting,
 * listening, name lookup and waiting for readiness. Listeners bind port 0 and read back the port
 * they were given, so the tests need no fixed port to be free. A failed call is judged by its
 * false return and, where it matters, by the code kept for GetLastError and by the socket
 * variable, which must be back at kNoSocket.
 */
#include "core/ipc/net_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

using namespace Valdrex::Net;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// useful for comparing two calls and not as an exact number. It is -1 when the directory cannot be
// opened.
int OpenDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

uint16_t LocalPort(Socket s) {
    // After a bind to port 0 the kernel has picked the port, and getsockname is the way to learn
    // it; it comes in network byte order.
    Address a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Address Loopback(uint16_t port) {
    Address a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback listener on an ephemeral port, closed at the end of the test.
struct Listener {
    Socket s = kNoSocket;
    uint16_t port = 0;
    Listener() {
        EXPECT_TRUE(Listen(0, &s, false, 8, -1, -1, true, false));
        port = LocalPort(s);
    }
    ~Listener() { CloseSocket(&s); }
};

// The context decides the result: EINPROGRESS is special for a connect, EAGAIN for sending and
// receiving. In the other pairings listed the number comes back unchanged.
TEST(NetSocket, TranslateErrorTable) {
    struct Case {
        int32_t number, context, expected;
    } cases[] = {
        {0, kContextConnect, 0},
        {EINPROGRESS, kContextConnect, kErrorInProgress},
        {EINPROGRESS, kContextSend, EINPROGRESS},
        {EAGAIN, kContextSend, kErrorWouldBlock},
        {EAGAIN, kContextReceive, kErrorWouldBlock},
        {EAGAIN, kContextConnect, EAGAIN},
        {ECONNREFUSED, kContextConnect, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateError(c.number, c.context), c.expected) << c.number << " in " << c.context;
    }
    // The variant without a number takes it from errno, so errno is set directly before the call.
    errno = EINPROGRESS;
    EXPECT_EQ(TranslateSystemError(kContextConnect), kErrorInProgress);
}

TEST(NetSocket, RandomInRange) {
    EXPECT_EQ(RandomInRange(7, 7), 7);
    for (int i = 0; i < 200; ++i) {
        // The upper bound is excluded, so this draws 3 to 8; equal bounds, as above, return that
        // one value.
        int v = RandomInRange(3, 9);
        EXPECT_GE(v, 3);
        EXPECT_LT(v, 9);
    }
}

TEST(NetSocket, CreateSocketBufferSizes) {
    // A probe socket made with -1 for both sizes shows the system's default send buffer, which the
    // second socket is compared with.
    Socket probe = kNoSocket;
    ASSERT_TRUE(CreateSocket(&probe, -1, -1));
    int defaultSend = 0;
    socklen_t len = sizeof(defaultSend);
    getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &defaultSend, &len);
    CloseSocket(&probe);
    EXPECT_EQ(probe, kNoSocket);

    Socket s = kNoSocket;
    // A receive size of 0 selects 16384 bytes, while -1 for the send size leaves the default
    // alone.
    ASSERT_TRUE(CreateSocket(&s, 0, -1));
    int recv = 0, send = 0;
    len = sizeof(recv);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &recv, &len);
    // getsockopt writes the length it used back into len, so it is set again before each query.
    len = sizeof(send);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &send, &len);
    // Linux reports twice the size it was given.
    EXPECT_TRUE(recv == 16384 || recv == 2 * 16384) << recv;
    EXPECT_EQ(send, defaultSend);
    CloseSocket(&s);
}

TEST(NetSocket, NonBlockingConnectToLoopbackListener) {
    Listener listener;
    Socket client = kNoSocket;
    // A non-blocking connect to loopback may finish at once or still be under way, and both are
    // accepted. In the second case the socket must be kept open so that it can be waited on.
    bool connected = ConnectAddress(Loopback(listener.port), &client, -1, -1, false);
    if (!connected) {
        ASSERT_EQ(GetLastError(), kErrorInProgress);
        ASSERT_NE(client, kNoSocket);
        int32_t state = 0;
        int count = 1;
        ASSERT_TRUE(SelectMany(&client, &state, &count, 2000000));
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(state & kWritable);
        EXPECT_EQ(CheckConnectResult(client, state), 1);
    }
    Socket accepted = kNoSocket;
    Address peer{};
    ASSERT_TRUE(Accept(listener.s, &accepted, &peer));
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    // With no readiness flags CheckConnectResult gives no verdict and returns 0, even though this
    // socket is connected; 1 means connected and -1 failed.
    EXPECT_EQ(CheckConnectResult(client, 0), 0);
    CloseSocket(&accepted);
    CloseSocket(&client);
}

TEST(NetSocket, ConnectToClosedPort) {
    uint16_t port;
    {
        // The listener closes at the end of this block, which leaves a port number that was valid
        // a moment ago and has nobody listening.
        Listener gone;
        port = gone.port;
    }
    Socket blocking = kNoSocket;
    EXPECT_FALSE(ConnectAddress(Loopback(port), &blocking, -1, -1, true));
    EXPECT_EQ(GetLastError(), kErrorConnect);
    EXPECT_EQ(blocking, kNoSocket);

    Socket nb = kNoSocket;
    // The connect may also be refused on the spot and leave no socket, and then there is nothing
    // to wait for.
    if (!ConnectAddress(Loopback(port), &nb, -1, -1, false) && nb != kNoSocket) {
        int32_t state = 0;
        int count = 1;
        SelectMany(&nb, &state, &count, 2000000);
        EXPECT_EQ(CheckConnectResult(nb, state), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        CloseSocket(&nb);
    }
}

TEST(NetSocket, BusyPortWithoutReuseFailsAndLeaksNothing) {
    Listener first;
    // Counted with the first listener already open, so an equal count later means the failed
    // Listen closed the descriptor it had made.
    const int before = OpenDescriptorCount();
    // The odd starting value shows that Listen resets the output itself on failure.
    Socket second = 12345;
    EXPECT_FALSE(Listen(first.port, &second, false, 8, -1, -1, true, false));
    EXPECT_EQ(GetLastError(), kErrorBind);
    EXPECT_EQ(second, kNoSocket);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(NetSocket, ResolveLocalhostAndUnknownHost) {
    Address a{};
    ASSERT_TRUE(ResolveFirst("localhost", &a));
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);

    Address none[4];
    // The count goes in as the capacity of the array and comes out as the number of addresses
    // found. Names under .invalid are reserved and do not resolve.
    int count = 4;
    EXPECT_FALSE(ResolveHost("no-such-host.invalid", none, &count));
    EXPECT_EQ(count, 0);

    Socket s = kNoSocket;
    EXPECT_FALSE(ConnectToHost("no-such-host.invalid", 80, &s, -1, -1, true));
    EXPECT_EQ(GetLastError(), kErrorResolve);
    EXPECT_EQ(s, kNoSocket);
}

TEST(NetSocket, ResolvingLeavesRandSequenceAlone) {
    std::srand(42);
    int expected = std::rand();
    // The same seed gives the same first value, so a lookup that drew from rand or reseeded it
    // would shift the value checked below.
    std::srand(42);
    Address a[8];
    int count = 8;
    ResolveHost("localhost", a, &count);
    EXPECT_EQ(std::rand(), expected);
}

TEST(NetSocket, CompareAddressesInHostOrder) {
    Address a = Loopback(0), b = Loopback(0);
    a.sin_addr.s_addr = htonl(0x0A000002);  // 10.0.0.2
    b.sin_addr.s_addr = htonl(0x0A000001);  // 10.0.0.1
    EXPECT_EQ(CompareAddresses(a, b), 1);
    EXPECT_EQ(CompareAddresses(b, a), -1);
    EXPECT_EQ(CompareAddresses(a, a), 0);
}

TEST(NetSocket, SelectRewritesListsToReadySockets) {
    Listener busy, idle;
    Socket client = kNoSocket;
    ASSERT_TRUE(ConnectAddress(Loopback(busy.port), &client, -1, -1, true));

    // Lists end with kNoSocket. The busy listener has a connection waiting to be accepted, so it
    // counts as readable and moves from index 1 to index 0, with the end mark right behind it.
    Socket reads[] = {idle.s, busy.s, kNoSocket};
    EXPECT_TRUE(Select(reads, nullptr, 2000000));
    EXPECT_EQ(reads[0], busy.s);
    EXPECT_EQ(reads[1], kNoSocket);

    Socket idleOnly[] = {idle.s, kNoSocket};
    EXPECT_FALSE(Select(idleOnly, nullptr, 1000));
    EXPECT_EQ(idleOnly[0], kNoSocket);
    CloseSocket(&client);
}

TEST(NetSocket, SelectAnySkipsMissingSockets) {
    SocketSet r, w;
    Socket none[] = {kNoSocket, kNoSocket};
    EXPECT_FALSE(SelectAny(&r, &w, 0, 2, none));

    Listener listener;
    Socket client = kNoSocket;
    ASSERT_TRUE(ConnectAddress(Loopback(listener.port), &client, -1, -1, true));
    Socket some[] = {kNoSocket, client};
    // The gap at index 0 is passed over, and a connected socket with an empty send buffer is
    // writable at once.
    EXPECT_TRUE(SelectAny(&r, &w, 1000000, 2, some));
    EXPECT_TRUE(w.Contains(client));
    CloseSocket(&client);
}

// Raises the soft descriptor limit for one test and puts it back after.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        m_saved = getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        if (!m_saved) return;
        if (m_old.rlim_cur != RLIM_INFINITY && m_old.rlim_cur < wanted) {
            rlimit raised = m_old;
            raised.rlim_cur = wanted;
            // Beyond the hard limit only a privileged process may go.
            if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
            m_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
        }
    }
    ~DescriptorLimit() {
        // Only a limit that was really changed is put back.
        if (m_raised) setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool Allows(rlim_t descriptors) const {
        rlimit now{};
        // Asks the system again and does not go by m_raised, because the limit may have been high
        // enough from the start.
        return getrlimit(RLIMIT_NOFILE, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= descriptors);
    }

private:
    rlimit m_old{};
    bool m_saved = false;
    bool m_raised = false;
};

TEST(NetSocket, WaitsWorkOnDescriptorsAbove1023) {
    // An fd_set holds descriptors below 1024, so a wait built on it could not take this socket.
    // The limit is one more than the highest number allowed, hence 1501 for descriptor 1500.
    DescriptorLimit limit(1501);
    // Only a hard limit below 1501 without the right to raise it stops us.
    if (!limit.Allows(1501)) GTEST_SKIP() << "the hard descriptor limit is below 1501 and cannot be raised";
    Listener listener;
    Socket client = kNoSocket;
    ASSERT_TRUE(ConnectAddress(Loopback(listener.port), &client, -1, -1, true));
    // dup2 puts the connected socket at number 1500 directly, without opening hundreds of files to
    // get there.
    Socket high = dup2(client, 1500);
    ASSERT_EQ(high, 1500);
    int32_t state = 0;
    int count = 1;
    EXPECT_TRUE(SelectMany(&high, &state, &count, 1000000));
    EXPECT_TRUE(state & kWritable);
    CloseSocket(&high);
    CloseSocket(&client);
}

}  // namespace
