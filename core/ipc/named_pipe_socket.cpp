/*
 * Holds the steps both pipe loops have in common: turning a name into a socket address and back,
 * building and reading the length prefix, sending a whole buffer, and checking who the peer is.
 * The functions keep no state and write no log; failure is a false result, and the loops do the
 * reporting.
 */
#include "core/ipc/named_pipe_socket.h"

#include "core/ipc/named_pipe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Valdrex {
namespace NamedPipe {
namespace Detail {

bool MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
    // Stops at an embedded NUL as well as at the limit. A 120-character name uses 103 characters
    // and gives an address length of 105.
    const size_t used = strnlen(name.c_str(), kMaxNameLength);
    if (used == 0) return false;
    // The zeroed rest of sun_path also terminates the copied name.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name.c_str(), used);
    *length = static_cast<socklen_t>(used + 2);
    return true;
}

std::string AddressPath(const sockaddr_un& address, socklen_t length) {
    return std::string(address.sun_path, static_cast<size_t>(length) - 2);
}

bool BuildFrame(const std::string& payload, std::string* frame) {
    if (payload.size() > UINT32_MAX) return false;
    const uint32_t length = static_cast<uint32_t>(payload.size());
    // assign discards the previous frame, so a caller can reuse one string. For "abc" on a
    // little-endian machine the frame is 03 00 00 00 61 62 63.
    frame->assign(reinterpret_cast<const char*>(&length), sizeof length);
    frame->append(payload);
    return true;
}

uint32_t ReadLength(const unsigned char bytes[4]) {
    uint32_t length;
    std::memcpy(&length, bytes, sizeof length);
    return length;
}

bool SendAll(int fd, const char* bytes, size_t size, int timeoutMs) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLOUT, 0};
            int ready = poll(&entry, 1, timeoutMs);
            if (ready > 0) continue;
            // poll leaves errno alone when time runs out, so it is set for the caller's report.
            if (ready == 0) errno = ETIMEDOUT;
            return false;
        }
        if (n == 0) errno = EPIPE;
        return false;
    }
    return true;
}

bool PeerIsUser(int fd, uid_t uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // If the credentials cannot be read in full, the peer counts as another user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    return credentials.uid == uid;
}

}  // namespace Detail
}  // namespace NamedPipe
}  // namespace Valdrex
