/*
 * Checks who owns the far end of a loopback TCP connection, found from its two addresses and
 * ports. The first three tests open real sockets, ours or a second user's, and put each connection
 * to all lookups in kSources. The last one hands written table text to the parser, which allows
 * states that are hard to hold still in a live kernel. The helper objects keep their sockets open
 * until they leave scope, so they have to outlive the lookups made on them.
 */
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/second_user_listener.h"
#include "tests/support/second_user_peer.h"

namespace Platform {
namespace {

// A listener of this process on 127.0.0.1 (an ephemeral port, or `port`
// beside a connection that still holds it), or on the IPv6 any address
// taking IPv4 too.
class OwnListener {
public:
    enum Kind { kLoopback, kDualStack };
    // Any step that fails returns early and leaves m_port at 0, so a caller has to check Port()
    // before relying on the listener.
    explicit OwnListener(Kind kind, uint16_t port = 0)
        : m_fd(socket(kind == kLoopback ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int yes = 1, no = 0;
        // SO_REUSEADDR has to be set before bind: without it, taking a port that a connection
        // still holds fails with "address in use".
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return;
        if (kind == kLoopback) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = htons(port);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_any;
            if (setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) return;
        }
        // With port 0 the kernel picks a free port during bind, so the number has to be read back
        // with getsockname. The backlog of 4 leaves room for connections that are never accepted.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // Set last, after bind and listen have both succeeded, so a nonzero port means that the
        // socket is listening.
        m_port = ntohs(kind == kLoopback ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~OwnListener() {
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

// Our connection to 127.0.0.1:port, left unaccepted in the listener's queue.
class OwnConnection {
public:
    // connect returns without anyone calling accept, because the kernel completes the handshake
    // for a listening socket by itself. The connection is therefore established while it waits in
    // the queue.
    explicit OwnConnection(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        // Seen from the client: the peer is the listener's port and the local end is the ephemeral
        // port the kernel gave this socket. It is filled in only once both calls have succeeded,
        // and the tests compare localPort with 0 to notice a failure.
        m_ends = ConnectionEnds{"127.0.0.1", port, "127.0.0.1", ntohs(local.sin_port)};
    }
    ~OwnConnection() {
        if (m_fd >= 0) close(m_fd);
    }
    const ConnectionEnds& Ends() const { return m_ends; }

private:
    int m_fd;
    ConnectionEnds m_ends;
};

using Lookup = PeerLookup (*)(const ConnectionEnds&, uid_t*);
// Each live test runs the same ends through all three lookups, so the two kernel sources and the
// combined one have to agree. The name only labels a failure.
const struct {
    const char* name;
    Lookup lookup;
} kSources[] = {
    {"socket diagnostics", &LoopbackPeerOwnerFromDiag},
    {"/proc/net/tcp", &LoopbackPeerOwnerFromProc},
    {"either", &LoopbackPeerOwner},
};

// Our connections to our listeners, waiting to be accepted: the peer's end
// is ours. The listener itself and a made-up connection name no owner.
TEST(LoopbackPeerTest, OwnConnectionsEndAtOurSocketsAndNothingElseCounts) {
    const OwnListener v4(OwnListener::kLoopback);
    const OwnListener dual(OwnListener::kDualStack);
    ASSERT_NE(v4.Port(), 0);
    const OwnConnection toV4(v4.Port());
    ASSERT_NE(toV4.Ends().localPort, 0);
    std::vector<ConnectionEnds> ours = {toV4.Ends()};
    std::optional<OwnConnection> toDual;
    // A machine without IPv6 leaves this port at 0, and the test then goes on with the IPv4
    // connection alone.
    if (dual.Port() != 0) {  // where the machine has IPv6
        toDual.emplace(dual.Port());
        ASSERT_NE(toDual->Ends().localPort, 0);
        ours.push_back(toDual->Ends());
    }
    ConnectionEnds made = toV4.Ends();
    // Moves the local port by one to name a connection we did not make. 65535 goes to 1, since
    // adding one would wrap the 16-bit value to 0.
    made.localPort = static_cast<uint16_t>(made.localPort == 65535 ? 1 : made.localPort + 1);
    const OwnListener idle(OwnListener::kLoopback);
    // Pairs a port that is only listened on with the local port of another connection, so a lookup
    // that matched on the listening port alone would wrongly find an owner.
    const ConnectionEnds listenerOnly{"127.0.0.1", idle.Port(), "127.0.0.1", toV4.Ends().localPort};
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        for (const ConnectionEnds& ends : ours) {
            // Starts at an arbitrary number so that a lookup reporting Found without storing the
            // owner does not pass by luck, as 0 would when the tests run as root.
            uid_t owner = 12345;
            ASSERT_EQ(source.lookup(ends, &owner), PeerLookup::Found) << ends.peerPort;
            EXPECT_EQ(owner, geteuid());
        }
        uid_t owner = 0;
        EXPECT_EQ(source.lookup(made, &owner), PeerLookup::NotEstablished) << "no such connection";
        EXPECT_EQ(source.lookup(listenerOnly, &owner), PeerLookup::NotEstablished) << "only a listener there";
        // A host name is not a numeric address, so the answer is Unreadable and not the
        // NotEstablished given for well-formed ends without a connection.
        EXPECT_EQ(source.lookup(ConnectionEnds{"localhost", 1119, "127.0.0.1", 40000}, &owner),
                  PeerLookup::Unreadable);
    }
}

// A second user took our connection, then gave up the port and we listen
// there now: the connection's peer is still theirs, whoever listens.
TEST(LoopbackPeerTest, ConnectionTakenBySecondUserStaysTheirsWhenThePortChangesHands) {
    Testing::SecondUserPeer theirs;
    ConnectionEnds ends;
    if (theirs.Connect(&ends.peerAddress, &ends.peerPort, &ends.localAddress, &ends.localPort) < 0)
        GTEST_SKIP() << "needs root, to listen as a second user";
    // Binds the very port the second user's end still uses. Two owners now share that port number,
    // and only the full pair of ends tells them apart.
    const OwnListener now(OwnListener::kLoopback, ends.peerPort);
    ASSERT_EQ(now.Port(), ends.peerPort) << "the port is ours to listen on";
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        // The listener on this port is now ours, so a lookup that took the owner from the
        // listening socket would not report the second user's uid.
        uid_t owner = 0;
        ASSERT_EQ(source.lookup(ends, &owner), PeerLookup::Found);
        EXPECT_EQ(owner, Testing::kNobodyUid);
    }
}

// The reverse of the first test: we own the connecting socket and the second user owns the
// listening one, so the answer has to be their uid and not ours.
TEST(LoopbackPeerTest, SecondUsersListenerTakesTheConnectionAsTheirs) {
    Testing::SecondUserListener theirs;
    if (theirs.Port() == 0) GTEST_SKIP() << "needs root, to listen as a second user";
    const OwnConnection connection(theirs.Port());
    ASSERT_NE(connection.Ends().localPort, 0);
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        uid_t owner = 0;
        ASSERT_EQ(source.lookup(connection.Ends(), &owner), PeerLookup::Found);
        EXPECT_EQ(owner, Testing::kNobodyUid);
    }
}

// One /proc/net/tcp or tcp6 row as the kernel prints it: each 32-bit word
// of the address as the host reads the stored bytes.
std::string Row(const std::vector<uint32_t>& own, uint16_t ownPort, const std::vector<uint32_t>& far,
                uint16_t farPort, int state, uid_t uid) {
    auto end = [](const std::vector<uint32_t>& words, uint16_t port) {
        std::string text;
        // Room for eight hex digits and the terminating null; the port text, a colon and four
        // digits, fits as well.
        char hex[9];
        for (uint32_t word : words) {
            std::snprintf(hex, sizeof hex, "%08X", word);
            text += hex;
        }
        std::snprintf(hex, sizeof hex, ":%04X", port);
        return text + hex;
    };
    char line[256];
    std::snprintf(line, sizeof line, "   0: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 4711 1 0\n",
                  end(own, ownPort).c_str(), end(far, farPort).c_str(), state, static_cast<unsigned>(uid));
    return line;
}

TEST(LoopbackPeerTest, TablesNameOnlyTheEstablishedPeerOfTheseEnds) {
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const uint32_t loopback = htonl(INADDR_LOOPBACK), any = htonl(INADDR_ANY), other = htonl(0x7F000002);
    // The third word of a v4-mapped address, whose bytes are 00 00 FF FF in network order; the
    // IPv4 address follows as the fourth word.
    const uint32_t mapped = htonl(0xFFFF);
    constexpr int kListen = 0x0A, kEstablished = 0x01, kSynReceived = 0x03, kCloseWait = 0x08;
    const ConnectionEnds ends{"127.0.0.1", 1119, "127.0.0.1", 40000};
    const struct {
        const char* name;
        bool v6;
        std::string rows;
        PeerLookup answer;
    } cases[] = {
        {"the peer's end", false, Row({loopback}, 1119, {loopback}, 40000, kEstablished, 1001), PeerLookup::Found},
        {"the port's listener", false, Row({any}, 1119, {any}, 0, kListen, 1001), PeerLookup::NotEstablished},
        {"our own end", false, Row({loopback}, 40000, {loopback}, 1119, kEstablished, 1001),
         PeerLookup::NotEstablished},
        {"another peer address", false, Row({other}, 1119, {loopback}, 40000, kEstablished, 1001),
         PeerLookup::NotEstablished},
        {"another connection", false, Row({loopback}, 1119, {loopback}, 40001, kEstablished, 1001),
         PeerLookup::NotEstablished},
        {"being set up", false, Row({loopback}, 1119, {loopback}, 40000, kSynReceived, 0), PeerLookup::NotEstablished},
        {"closing", false, Row({loopback}, 1119, {loopback}, 40000, kCloseWait, 1001), PeerLookup::NotEstablished},
        {"listener then the peer's end", false,
         Row({loopback}, 1119, {0}, 0, kListen, 0) + Row({loopback}, 1119, {loopback}, 40000, kEstablished, 1001),
         PeerLookup::Found},
        {"v4-mapped peer's end", true,
         Row({0, 0, mapped, loopback}, 1119, {0, 0, mapped, loopback}, 40000, kEstablished, 1001), PeerLookup::Found},
        {"::1", true, Row({0, 0, 0, htonl(1)}, 1119, {0, 0, 0, htonl(1)}, 40000, kEstablished, 1001),
         PeerLookup::NotEstablished},
    };
    for (const auto& c : cases) {
        uid_t owner = 0;
        EXPECT_EQ(LoopbackPeerOwnerInTable(header + c.rows, c.v6, ends, &owner), c.answer) << c.name;
        // The owner is compared only for Found; the other answers promise nothing about it here.
        if (c.answer == PeerLookup::Found) {
            EXPECT_EQ(owner, 1001u) << c.name;
        }
    }
    uid_t owner = 0;
    // Text without even a header, and a row that breaks off after its first address, are
    // Unreadable, which keeps a broken table apart from a readable one that lacks the connection.
    EXPECT_EQ(LoopbackPeerOwnerInTable("", false, ends, &owner), PeerLookup::Unreadable);
    EXPECT_EQ(LoopbackPeerOwnerInTable(header + "   0: 0100007F:045F garbage\n", false, ends, &owner),
              PeerLookup::Unreadable);
    // An IPv4 row read as IPv6 is not in the table's form.
    EXPECT_EQ(LoopbackPeerOwnerInTable(header + cases[0].rows, true, ends, &owner), PeerLookup::Unreadable);
}

}  // namespace
}  // namespace Platform
