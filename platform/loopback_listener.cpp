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
#include <cstring>
#include <sstream>

namespace Platform {

namespace {

constexpr uint8_t kTcpListen = 10;  // the kernel's TCP_LISTEN state
constexpr int kDiagTimeoutSeconds = 2;
constexpr size_t kReceiveBytes = 64 * 1024;
constexpr size_t kProcTableLimit = 64 * 1024 * 1024;

size_t Align4(size_t length) { return (length + 3) & ~size_t{3}; }

// Addresses as the kernel stores them: network byte order in memory.
bool TakesLoopbackV4(uint32_t stored) { return stored == htonl(INADDR_LOOPBACK) || stored == htonl(INADDR_ANY); }

bool TakesLoopbackV6(const uint32_t stored[4], bool v6only) {
    if (stored[0] != 0 || stored[1] != 0) return false;
    if (stored[2] == 0 && stored[3] == 0) return !v6only;  // "::" also takes IPv4 unless v6-only
    // A v4-mapped address: never a v6-only socket.
    return stored[2] == htonl(0xFFFF) && TakesLoopbackV4(stored[3]);
}

enum class DumpEnd { Done, NoFamily, Failed };

bool SendDumpRequest(int fd, uint8_t family, uint16_t port, uint32_t sequence) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << kTcpListen;
    request.body.id.idiag_sport = htons(port);  // the kernel leaves out listeners of other ports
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

// One socket record of the dump: its owner when it listens where
// 127.0.0.1:port lands.
void TakeRecord(const char* payload, size_t length, uint8_t family, uint16_t port, std::vector<uid_t>* owners) {
    inet_diag_msg record;
    std::memcpy(&record, payload, sizeof record);
    if (record.idiag_family != family || record.idiag_state != kTcpListen || ntohs(record.id.idiag_sport) != port)
        return;
    bool v6only = false;
    for (size_t offset = Align4(sizeof record); offset + sizeof(nlattr) <= length;) {
        nlattr attribute;
        std::memcpy(&attribute, payload + offset, sizeof attribute);
        if (attribute.nla_len < sizeof attribute || offset + attribute.nla_len > length) break;
        if (attribute.nla_type == INET_DIAG_SKV6ONLY && attribute.nla_len > sizeof attribute)
            v6only = payload[offset + sizeof attribute] != 0;
        offset += Align4(attribute.nla_len);
    }
    const bool takes = family == AF_INET ? TakesLoopbackV4(record.id.idiag_src[0])
                                         : TakesLoopbackV6(record.id.idiag_src, v6only);
    if (takes) owners->push_back(static_cast<uid_t>(record.idiag_uid));
}

DumpEnd ReadDump(int fd, uint8_t family, uint16_t port, uint32_t sequence, std::vector<uid_t>* owners) {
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
            return DumpEnd::Failed;  // the time-out included
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) return DumpEnd::Failed;
        // Only the kernel's answers count (another process may send to us).
        if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;

        const size_t total = static_cast<size_t>(received);
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > total - offset) return DumpEnd::Failed;
            const char* payload = buffer.data() + offset + NLMSG_HDRLEN;
            const size_t payloadLength = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
            if (header.nlmsg_seq == sequence) {
                if (header.nlmsg_type == NLMSG_DONE) return DumpEnd::Done;
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error;
                    if (payloadLength < sizeof error) return DumpEnd::Failed;
                    std::memcpy(&error, payload, sizeof error);
                    // No handler for the family: the kernel has no such sockets.
                    return error.error == -ENOENT ? DumpEnd::NoFamily : DumpEnd::Failed;
                }
                if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                    if (payloadLength < sizeof(inet_diag_msg)) return DumpEnd::Failed;
                    TakeRecord(payload, payloadLength, family, port, owners);
                }
            }
            offset += Align4(header.nlmsg_len);
        }
    }
}

std::atomic<uint32_t> g_sequence{1};

// Parses one hexadecimal field of a /proc/net table.
bool ParseHex(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> ReadProcTable(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Descriptor held(fd);
    std::string text;
    char block[8192];
    for (;;) {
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

}  // namespace

std::optional<std::vector<uid_t>> LoopbackListenerOwnersFromDiag(uint16_t port) {
    Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return std::nullopt;
    timeval timeout{kDiagTimeoutSeconds, 0};
    if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return std::nullopt;
    std::vector<uid_t> owners;
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        const uint32_t sequence = g_sequence.fetch_add(1);
        if (!SendDumpRequest(socket.get(), family, port, sequence)) return std::nullopt;
        const DumpEnd end = ReadDump(socket.get(), family, port, sequence, &owners);
        if (end == DumpEnd::Failed) return std::nullopt;
        // Without IPv4 diagnostics nothing is known; without IPv6 ones
        // there are no IPv6 sockets.
        if (end == DumpEnd::NoFamily && family == AF_INET) return std::nullopt;
    }
    return owners;
}

std::optional<std::vector<uid_t>> LoopbackListenerOwnersInTable(const std::string& table, bool v6, uint16_t port) {
    std::istringstream lines(table);
    std::string line;
    if (!std::getline(lines, line) || line.find("local_address") == std::string::npos) return std::nullopt;
    std::vector<uid_t> owners;
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uidText;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uidText))
            return std::nullopt;
        uint32_t stateValue = 0;
        if (!ParseHex(state, &stateValue)) return std::nullopt;
        if (stateValue != kTcpListen) continue;
        const size_t colon = local.find(':');
        const size_t addressDigits = v6 ? 32 : 8;
        if (colon != addressDigits) return std::nullopt;
        uint32_t localPort = 0;
        if (!ParseHex(local.substr(colon + 1), &localPort)) return std::nullopt;
        if (localPort != port) continue;
        // Each 32-bit word is printed as the host reads the stored bytes.
        uint32_t words[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < addressDigits / 8; ++i) {
            if (!ParseHex(local.substr(i * 8, 8), &words[i])) return std::nullopt;
        }
        uint32_t uid = 0;
        auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (ec != std::errc() || end != uidText.data() + uidText.size()) return std::nullopt;
        // The table does not tell a v6-only socket: it counts as taking IPv4.
        if (v6 ? TakesLoopbackV6(words, false) : TakesLoopbackV4(words[0])) owners.push_back(static_cast<uid_t>(uid));
    }
    return owners;
}

std::optional<std::vector<uid_t>> LoopbackListenerOwnersFromProc(uint16_t port) {
    const std::optional<std::string> v4 = ReadProcTable("/proc/net/tcp");
    if (!v4) return std::nullopt;
    std::optional<std::vector<uid_t>> owners = LoopbackListenerOwnersInTable(*v4, false, port);
    if (!owners) return std::nullopt;
    // A kernel without IPv6 has no tcp6 table and no IPv6 sockets.
    if (const std::optional<std::string> v6 = ReadProcTable("/proc/net/tcp6")) {
        const std::optional<std::vector<uid_t>> more = LoopbackListenerOwnersInTable(*v6, true, port);
        if (!more) return std::nullopt;
        owners->insert(owners->end(), more->begin(), more->end());
    }
    return owners;
}

std::optional<std::vector<uid_t>> LoopbackListenerOwners(uint16_t port) {
    if (std::optional<std::vector<uid_t>> owners = LoopbackListenerOwnersFromDiag(port)) return owners;
    return LoopbackListenerOwnersFromProc(port);
}

}  // namespace Platform
