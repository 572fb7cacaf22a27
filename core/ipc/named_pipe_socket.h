// Socket helpers shared by the named-pipe client and server loops.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace Valdrex {
namespace NamedPipe {

class Dispatcher;

namespace Detail {

// The address of `name` cut to kMaxNameLength characters; `*length` is
// the used name length + 2. False for an empty name.
bool MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length);
// The path the address names (the cut name).
std::string AddressPath(const sockaddr_un& address, socklen_t length);

// The frame of `payload`: its length in native byte order, then the bytes.
// False when the payload does not fit a 32-bit length.
bool BuildFrame(const std::string& payload, std::string* frame);
uint32_t ReadLength(const unsigned char bytes[4]);

// Reads one frame from `fd` and hands its payload to the dispatcher in
// chunks, waiting at most `idleMs` for each read and ending early when the
// dispatcher cancels. 1 done; -1 failed and logged with `name` (the peer
// closed, a read error, a time-out, a cancel, or a length over
// kMaxReplyBytes); the socket stays open.
int ReceiveFrame(int fd, Dispatcher& dispatcher, const std::string& name, uint32_t idleMs);

// Sends all of `bytes` without raising SIGPIPE; a socket that would block
// is waited on for at most `timeoutMs`. Sets errno on failure.
bool SendAll(int fd, const char* bytes, size_t size, int timeoutMs);

// True when the peer of the connected socket `fd` runs as `uid`.
bool PeerIsUser(int fd, uid_t uid);

}  // namespace Detail
}  // namespace NamedPipe
}  // namespace Valdrex
