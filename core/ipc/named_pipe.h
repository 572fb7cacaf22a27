// Named pipes: length-prefixed messages over UNIX-domain stream sockets
// whose path is the pipe name. The client loop sends what its dispatcher
// hands it and delivers each reply back; the server loop accepts any number
// of clients and answers each complete message with the dispatcher's reply.
// Frames in both directions: a 4-byte length in native byte order, then the
// payload. Payloads reach OnData in chunks of at most kChunkBytes.
#pragma once

#include "core/thread/thread.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace NamedPipe {

constexpr size_t kChunkBytes = 16384;
// Largest reply frame the client takes, far above any message of the
// agent protocol: a longer length fails the loop before a byte is read.
constexpr uint32_t kMaxReplyBytes = uint32_t{16} * 1024 * 1024;
// Longer names are cut to this many characters for the socket address.
constexpr size_t kMaxNameLength = 103;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One chunk of a message; `last` on the chunk that completes it.
    virtual void OnData(const char* bytes, size_t length, bool last) = 0;
    // The client's next message, or the server's reply to the message just completed.
    virtual void GetOutgoing(std::string& out) = 0;
    virtual bool KeepRunning() = 0;
    virtual std::string GetName() = 0;
    // Error reports: `format` takes the pipe name and the error number.
    virtual void Log(const char* format, const char* name, int error) = 0;
    // The client gives up when its peer stays silent this long while it
    // connects, sends or waits for a reply.
    virtual uint32_t GetIdleTimeoutMs() { return 30000; }
    // Asked while the client waits for its peer: true ends the loop as
    // failed within a tenth of a second (a quit, or a bound of its own).
    virtual bool IsCancelled() { return false; }
};

// 0 when the loop ended because KeepRunning became false; -1 on a socket,
// connect, peer, write, read or disconnect error. Nothing is sent to a peer
// that runs as another user.
int RunClient(Dispatcher* dispatcher);
// 0 when it ended because KeepRunning became false (the socket file is then
// removed); -1 on an error. The socket is made with mode 0600; an old file
// at the path is replaced only when it is a socket.
int RunServer(Dispatcher* dispatcher);

// RunServer on a detached thread "NamedPipe Server Thread".
bool StartServerThread(Dispatcher* dispatcher);
// The same thread, joinable through `*handle` (release it with Thread::Release).
bool StartServerThread(Dispatcher* dispatcher, Thread::ThreadHandle** handle);
// RunClient on a detached thread "NamedPipe Client Thread".
bool StartClientThread(Dispatcher* dispatcher);

}  // namespace NamedPipe
}  // namespace Valdrex
