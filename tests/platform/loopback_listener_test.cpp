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

namespace Platform {
namespace {

// A socket of this process on an ephemeral port: on 127.0.0.1, listening
// or only holding the port, or listening on the IPv6 any address, taking
// IPv4 too or not.
class OwnSocket {
public:
    enum Kind { kBound, kListening, kDualStack, kV6Only };
    explicit OwnSocket(Kind kind) : m_fd(socket(kind < kDualStack ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (kind < kDualStack) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_any;
            const int only = kind == kV6Only ? 1 : 0;
            if (m_fd < 0 || setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return;
        }
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (kind != kBound && listen(m_fd, 4) != 0) ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(kind < kDualStack ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~OwnSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

using Lookup = std::optional<std::vector<uid_t>> (*)(uint16_t);
const struct {
    const char* name;
    Lookup lookup;
} kSources[] = {
    {"socket diagnostics", &LoopbackListenerOwnersFromDiag},
    {"/proc/net/tcp", &LoopbackListenerOwnersFromProc},
    {"either", &LoopbackListenerOwners},
};

TEST(LoopbackListenerTest, OwnListenerIsOursAndAPortNobodyListensOnHasNoOwner) {
    const OwnSocket listening(OwnSocket::kListening);
    const OwnSocket bound(OwnSocket::kBound);  // holds its port, so nobody else listens there
    ASSERT_NE(listening.Port(), 0);
    ASSERT_NE(bound.Port(), 0);
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        const auto ours = source.lookup(listening.Port());
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(*ours, std::vector<uid_t>{geteuid()});
        const auto none = source.lookup(bound.Port());
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
}

TEST(LoopbackListenerTest, DualStackListenerCountsAndTheDiagnosticsTellAV6OnlyOne) {
    const OwnSocket dual(OwnSocket::kDualStack);
    const OwnSocket v6only(OwnSocket::kV6Only);
    if (dual.Port() == 0 || v6only.Port() == 0) GTEST_SKIP() << "no IPv6 here";
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        const auto owners = source.lookup(dual.Port());
        ASSERT_TRUE(owners.has_value());
        EXPECT_EQ(*owners, std::vector<uid_t>{geteuid()});
    }
    const auto diag = LoopbackListenerOwnersFromDiag(v6only.Port());
    ASSERT_TRUE(diag.has_value());
    EXPECT_TRUE(diag->empty()) << "a v6-only socket takes no connection to 127.0.0.1";
    // The table cannot tell, and counts it in.
    const auto proc = LoopbackListenerOwnersFromProc(v6only.Port());
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ(*proc, std::vector<uid_t>{geteuid()});
}

TEST(LoopbackListenerTest, SecondUsersListenerIsTheirs) {
    Testing::SecondUserListener theirs;
    if (theirs.Port() == 0) GTEST_SKIP() << "needs root, to listen as a second user";
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        const auto owners = source.lookup(theirs.Port());
        ASSERT_TRUE(owners.has_value());
        EXPECT_EQ(*owners, std::vector<uid_t>{Testing::kNobodyUid});
    }
}

// One /proc/net/tcp or tcp6 row as the kernel prints it: each 32-bit word
// of the address as the host reads the stored bytes.
std::string Row(const std::vector<uint32_t>& stored, uint16_t port, int state, uid_t uid) {
    std::string address;
    for (uint32_t word : stored) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", word);
        address += hex;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "   0: %s:%04X 00000000:0000 %02X 00000000:00000000 00:00000000 00000000 %5u        0 4711 1 0\n",
                  address.c_str(), port, state, static_cast<unsigned>(uid));
    return line;
}

TEST(LoopbackListenerTest, TablesNameTheListenersAConnectionTo127001CanReach) {
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const uint32_t loopback = htonl(INADDR_LOOPBACK), any = htonl(INADDR_ANY), other = htonl(0x7F000002);
    const uint32_t mapped = htonl(0xFFFF);
    constexpr int kListen = 0x0A, kEstablished = 0x01;
    const struct {
        const char* name;
        bool v6;
        std::string row;
        bool counts;
    } cases[] = {
        {"127.0.0.1", false, Row({loopback}, 1119, kListen, 1001), true},
        {"any IPv4 address", false, Row({any}, 1119, kListen, 1001), true},
        {"another loopback address", false, Row({other}, 1119, kListen, 1001), false},
        {"another port", false, Row({loopback}, 1120, kListen, 1001), false},
        {"not listening", false, Row({loopback}, 1119, kEstablished, 1001), false},
        {"IPv6 any address", true, Row({0, 0, 0, 0}, 1119, kListen, 1001), true},
        {"v4-mapped 127.0.0.1", true, Row({0, 0, mapped, loopback}, 1119, kListen, 1001), true},
        {"::1", true, Row({0, 0, 0, htonl(1)}, 1119, kListen, 1001), false},
    };
    for (const auto& c : cases) {
        const auto owners = LoopbackListenerOwnersInTable(header + c.row, c.v6, 1119);
        ASSERT_TRUE(owners.has_value()) << c.name;
        EXPECT_EQ(*owners, c.counts ? std::vector<uid_t>{1001} : std::vector<uid_t>{}) << c.name;
    }
    EXPECT_FALSE(LoopbackListenerOwnersInTable("", false, 1119).has_value());
    EXPECT_FALSE(LoopbackListenerOwnersInTable(header + "   0: 0100007F:045F garbage\n", false, 1119).has_value());
    // An IPv4 row read as IPv6 is not in the table's form.
    EXPECT_FALSE(LoopbackListenerOwnersInTable(header + cases[0].row, true, 1119).has_value());
}

}  // namespace
}  // namespace Platform
