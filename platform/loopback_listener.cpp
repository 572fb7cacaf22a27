/*
 * Finds the uid that owns the peer's socket by asking the kernel for the connection as seen from
 * the other side, with the peer's end as the local one and ours as the remote. The ends are first
 * converted to the kernel's stored form, then one look is made at a source, either a netlink
 * request and its answer or a parse of the proc tables. A look that finds the connection still
 * being set up is repeated after a short sleep. The looks share nothing but the request counter,
 * and `owner` is written just where an established socket is matched.
 */
#include "platform/loopback_listener.h"

#include "platform/descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace Platform {

namespace {

// The kernel's TCP states.
constexpr uint8_t kTcpEstablished = 1;
constexpr uint8_t kTcpSynReceived = 3;  // what a connection still being set up shows

constexpr int kDiagTimeoutSeconds = 2;
constexpr size_t kReceiveBytes = 64 * 1024;
constexpr size_t kProcTableLimit = 64 * 1024 * 1024;
// On loopback the peer's end is established before our connect returns,
// unless the kernel's deferred work lags under load: it is asked again for
// a while, never for ever.
constexpr int kSetUpRetries = 200;
constexpr auto kSetUpRetryWait = std::chrono::milliseconds(1);

// Rounds up to the 4-byte boundary on which netlink messages start: 20 stays 20, 21 becomes 24.
size_t Align4(size_t length) { return (length + 3) & ~size_t{3}; }

// The ends as the kernel stores them: addresses in network byte order.
struct StoredEnds {
    uint32_t peer = 0;
    uint32_t local = 0;
    // Ports stay in host byte order, unlike the addresses: the netlink code converts them, and the
    // tables print them as plain numbers that compare directly.
    uint16_t peerPort = 0;
    uint16_t localPort = 0;
};

// Fails on a text that is not a dotted IPv4 address or on a zero port, and then leaves `*stored`
// as it was.
bool ToStored(const ConnectionEnds& ends, StoredEnds* stored) {
    in_addr peer{}, local{};
    if (inet_pton(AF_INET, ends.peerAddress.c_str(), &peer) != 1 ||
        inet_pton(AF_INET, ends.localAddress.c_str(), &local) != 1 || ends.peerPort == 0 || ends.localPort == 0)
        return false;
    *stored = StoredEnds{peer.s_addr, local.s_addr, ends.peerPort, ends.localPort};
    return true;
}

// What one look found; SetUp while the peer's end is still being made.
enum class Seen { Established, SetUp, Other, None, Unreadable };

// A SetUp that outlasts the retries comes here too and counts as NotEstablished, together with
// Other and None.
PeerLookup Answer(Seen seen) {
    switch (seen) {
        case Seen::Established: return PeerLookup::Found;
        case Seen::Unreadable: return PeerLookup::Unreadable;
        default: return PeerLookup::NotEstablished;
    }
}

// Looks until the peer's end is no longer being set up.
template <class Look>
PeerLookup LookSettled(const Look& look) {
    Seen seen = look();
    // The first look is not a retry, so up to 201 looks are made, with at least 200 ms of sleep
    // between them in total.
    for (int retry = 0; seen == Seen::SetUp && retry < kSetUpRetries; ++retry) {
        std::this_thread::sleep_for(kSetUpRetryWait);
        seen = look();
    }
    return Answer(seen);
}

bool SendExactRequest(int fd, const StoredEnds& ends, uint32_t sequence) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    // Clears the padding and the fields not set below, so that no stray stack bytes reach the
    // kernel.
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The socket whose own end is the peer's and whose far end is ours.
    request.body.id.idiag_sport = htons(ends.peerPort);
    request.body.id.idiag_dport = htons(ends.localPort);
    request.body.id.idiag_src[0] = ends.peer;
    request.body.id.idiag_dst[0] = ends.local;
    // We do not know the socket's cookie, and this value tells the kernel not to compare it.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent =
            sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(sizeof request)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// The kernel's one answer to the exact lookup.
Seen ReadExactAnswer(int fd, const StoredEnds& ends, uint32_t sequence, uid_t* owner) {
    std::vector<char> buffer(kReceiveBytes);
    for (;;) {
        sockaddr_nl sender;
        std::memset(&sender, 0, sizeof sender);
        iovec part{buffer.data(), buffer.size()};
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(fd, &message, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return Seen::Unreadable;  // the time-out included
        }
        // A cut-off datagram could end in the middle of a record, so none of it is used.
        if ((message.msg_flags & MSG_TRUNC) != 0) return Seen::Unreadable;
        // Only the kernel's answers count (another process may send to us).
        if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;

        const size_t total = static_cast<size_t>(received);
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            // The lower bound makes the offset advance at each step, and the upper one keeps the
            // payload inside the received bytes. `total - offset` cannot wrap, because the loop
            // condition holds the offset below the total.
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > total - offset) return Seen::Unreadable;
            const char* payload = buffer.data() + offset + NLMSG_HDRLEN;
            const size_t payloadLength = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
            if (header.nlmsg_seq == sequence) {
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error;
                    if (payloadLength < sizeof error) return Seen::Unreadable;
                    std::memcpy(&error, payload, sizeof error);
                    // No such socket (or no TCP diagnostics: the tables decide).
                    return error.error == -ENOENT ? Seen::None : Seen::Unreadable;
                }
                if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg))
                    return Seen::Unreadable;
                inet_diag_msg record;
                std::memcpy(&record, payload, sizeof record);
                // Without a full match the kernel may answer with the port's
                // listener: only the connection's own end counts.
                if (ntohs(record.id.idiag_sport) != ends.peerPort || ntohs(record.id.idiag_dport) != ends.localPort)
                    return Seen::Other;
                if (record.idiag_state == kTcpSynReceived) return Seen::SetUp;
                if (record.idiag_state != kTcpEstablished) return Seen::Other;
                *owner = static_cast<uid_t>(record.idiag_uid);
                return Seen::Established;
            }
            offset += Align4(header.nlmsg_len);
        }
    }
}

// Atomic, so lookups running at once in several threads take different numbers. Wrapping past the
// largest value does no harm, because a number is just compared for equality.
std::atomic<uint32_t> g_sequence{1};

// Each look uses a fresh socket, so a late answer to an earlier look cannot turn up in this one.
Seen LookInDiag(const StoredEnds& ends, uid_t* owner) {
    Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return Seen::Unreadable;
    timeval timeout{kDiagTimeoutSeconds, 0};
    // Without the time-out a missing answer would block recvmsg for good; with it the look ends as
    // Unreadable after two seconds.
    if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return Seen::Unreadable;
    const uint32_t sequence = g_sequence.fetch_add(1);
    if (!SendExactRequest(socket.get(), ends, sequence)) return Seen::Unreadable;
    return ReadExactAnswer(socket.get(), ends, sequence, owner);
}

// Parses one hexadecimal field of a /proc/net table.
bool ParseHex(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    // from_chars stops at the first foreign character, so the end is compared too: "1F9G" fails
    // although "1F9" was parsed.
    return ec == std::errc() && end == text.data() + text.size();
}

// "address:port" of a table row, each 32-bit word of the address as the
// host reads the stored bytes; an IPv6 address counts only as a v4-mapped
// one, as its IPv4 address.
bool ParseTableEnd(const std::string& text, bool v6, uint32_t* address, uint16_t* port, bool* mapped) {
    const size_t colon = text.find(':');
    const size_t addressDigits = v6 ? 32 : 8;
    if (colon != addressDigits) return false;
    uint32_t portValue = 0;
    if (!ParseHex(text.substr(colon + 1), &portValue) || portValue > 0xFFFF) return false;
    // An IPv4 row fills the first word. A mapped IPv6 address has two zero words, then 0xFFFF in
    // network order, then the IPv4 address in the last word.
    uint32_t words[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < addressDigits / 8; ++i) {
        if (!ParseHex(text.substr(i * 8, 8), &words[i])) return false;
    }
    *port = static_cast<uint16_t>(portValue);
    *mapped = !v6 || (words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF));
    *address = v6 ? words[3] : words[0];
    return true;
}

Seen LookInTable(const std::string& table, bool v6, const StoredEnds& ends, uid_t* owner) {
    std::istringstream lines(table);
    std::string line;
    // The column header proves the form, so an empty text is Unreadable, whereas a header with no
    // rows after it gives None.
    if (!std::getline(lines, line) || line.find("local_address") == std::string::npos) return Seen::Unreadable;
    // Several rows may match the same ends. An established one returns at once, SetUp outranks
    // Other whatever their order, and None remains when no row matched.
    Seen seen = Seen::None;
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uidText;
        // A row that does not parse makes the whole table Unreadable, even when it belongs to
        // another connection, unless an established match came earlier.
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uidText))
            return Seen::Unreadable;
        uint32_t own = 0, far = 0, stateValue = 0;
        uint16_t ownPort = 0, farPort = 0;
        bool ownMapped = false, farMapped = false;
        if (!ParseTableEnd(localText, v6, &own, &ownPort, &ownMapped) ||
            !ParseTableEnd(remoteText, v6, &far, &farPort, &farMapped) || !ParseHex(state, &stateValue))
            return Seen::Unreadable;
        // `own` is compared with the peer and `far` with us, because the row sought is the peer's
        // socket. Our own socket has a row with the ends swapped, which must not match.
        if (!ownMapped || !farMapped || own != ends.peer || ownPort != ends.peerPort || far != ends.local ||
            farPort != ends.localPort)
            continue;
        uid_t uid = 0;
        auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (ec != std::errc() || end != uidText.data() + uidText.size()) return Seen::Unreadable;
        if (stateValue == kTcpEstablished) {
            *owner = uid;
            return Seen::Established;
        }
        if (stateValue == kTcpSynReceived) seen = Seen::SetUp;
        else if (seen == Seen::None) seen = Seen::Other;
    }
    return seen;
}

std::optional<std::string> ReadProcTable(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Descriptor held(fd);
    std::string text;
    char block[8192];
    for (;;) {
        // Read to the end rather than by size, because these files under /proc report a size of
        // zero.
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        if (text.size() + static_cast<size_t>(n) > kProcTableLimit) return std::nullopt;
        text.append(block, static_cast<size_t>(n));
    }
}

Seen LookInProc(const StoredEnds& ends, uid_t* owner) {
    const std::optional<std::string> v4 = ReadProcTable("/proc/net/tcp");
    if (!v4) return Seen::Unreadable;
    const Seen seen = LookInTable(*v4, false, ends, owner);
    if (seen == Seen::Established || seen == Seen::Unreadable) return seen;
    // A kernel without IPv6 has no tcp6 table and no IPv6 sockets.
    const std::optional<std::string> v6 = ReadProcTable("/proc/net/tcp6");
    if (!v6) return seen;
    const Seen more = LookInTable(*v6, true, ends, owner);
    return more == Seen::None ? seen : more;
}

}  // namespace

PeerLookup LoopbackPeerOwnerFromDiag(const ConnectionEnds& ends, uid_t* owner) {
    StoredEnds stored;
    if (!ToStored(ends, &stored)) return PeerLookup::Unreadable;
    return LookSettled([&] { return LookInDiag(stored, owner); });
}

PeerLookup LoopbackPeerOwnerFromProc(const ConnectionEnds& ends, uid_t* owner) {
    StoredEnds stored;
    if (!ToStored(ends, &stored)) return PeerLookup::Unreadable;
    return LookSettled([&] { return LookInProc(stored, owner); });
}

PeerLookup LoopbackPeerOwnerInTable(const std::string& table, bool v6, const ConnectionEnds& ends, uid_t* owner) {
    StoredEnds stored;
    if (!ToStored(ends, &stored)) return PeerLookup::Unreadable;
    // The text cannot change, so a SetUp row is answered at once as NotEstablished, without
    // retries.
    return Answer(LookInTable(table, v6, stored, owner));
}

PeerLookup LoopbackPeerOwner(const ConnectionEnds& ends, uid_t* owner) {
    // The diagnostics' "no such socket" also stands for "no TCP
    // diagnostics here": the tables then decide.
    const PeerLookup diag = LoopbackPeerOwnerFromDiag(ends, owner);
    if (diag == PeerLookup::Found) return diag;
    const PeerLookup proc = LoopbackPeerOwnerFromProc(ends, owner);
    // Tables that cannot be read leave the netlink answer standing. Otherwise the tables overrule
    // it, so a netlink Unreadable can still end as Found.
    return proc == PeerLookup::Unreadable ? diag : proc;
}

}  // namespace Platform
