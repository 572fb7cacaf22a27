// Who holds the other end of a TCP connection on the loopback address. Any
// local user may listen on an unprivileged port, and between our connect
// and our first byte the listener there may change hands, so a client that
// trusts 127.0.0.1:port asks the kernel, before it sends anything, whose
// socket this very connection reached: the socket in ESTABLISHED state
// whose own end is the peer's address and port and whose far end is ours,
// found by that exact 4-tuple. A listener, a connection still being set up
// (the kernel names no owner for it), a closing one or none at all name no
// owner.
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag's exact
// lookup) answer first; /proc/net/tcp and /proc/net/tcp6 are the fallback
// where netlink is not allowed. Both read the caller's network namespace.
// IPv4 ends only (an IPv6 socket that took the connection through a
// v4-mapped address counts). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform {

// The two ends of one of our TCP connections, numeric IPv4 addresses.
struct ConnectionEnds {
    std::string peerAddress;
    uint16_t peerPort = 0;
    std::string localAddress;
    uint16_t localPort = 0;
};

enum class PeerLookup {
    Found,           // `owner` holds the uid of the peer's socket
    NotEstablished,  // no established socket is at the other end
    Unreadable,      // the ends are not IPv4 addresses, or neither source answered
};

// The owner of the socket at the other end of `ends`.
PeerLookup LoopbackPeerOwner(const ConnectionEnds& ends, uid_t* owner);

// Each source alone, for tests.
PeerLookup LoopbackPeerOwnerFromDiag(const ConnectionEnds& ends, uid_t* owner);
PeerLookup LoopbackPeerOwnerFromProc(const ConnectionEnds& ends, uid_t* owner);

// The peer's row in one /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6
// true) table; Unreadable when the table is not in that form.
PeerLookup LoopbackPeerOwnerInTable(const std::string& table, bool v6, const ConnectionEnds& ends, uid_t* owner);

}  // namespace Platform
