// Who holds a TCP port on the loopback address. Any local user may listen
// on an unprivileged port, so a client that trusts 127.0.0.1:port asks the
// kernel whose socket listens there before it sends anything: the owners
// of every socket in LISTEN state that a connection to 127.0.0.1:port can
// land on (bound to 127.0.0.1 or to any IPv4 address, or an IPv6 socket
// bound to the any or a v4-mapped address that also takes IPv4).
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) answer
// first; /proc/net/tcp and /proc/net/tcp6 are the fallback where netlink
// is not allowed. The fallback cannot see whether an IPv6 socket takes
// IPv4 too and counts every such socket in. Both read the caller's
// network namespace. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The owners (uids) of the listeners of 127.0.0.1:port, one per socket;
// empty when nothing listens there; nullopt when neither source could be
// read.
std::optional<std::vector<uid_t>> LoopbackListenerOwners(uint16_t port);

// Each source alone, for tests.
std::optional<std::vector<uid_t>> LoopbackListenerOwnersFromDiag(uint16_t port);
std::optional<std::vector<uid_t>> LoopbackListenerOwnersFromProc(uint16_t port);

// The owners named by one /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6
// true) table; nullopt when the table is not in that form.
std::optional<std::vector<uid_t>> LoopbackListenerOwnersInTable(const std::string& table, bool v6, uint16_t port);

}  // namespace Platform
