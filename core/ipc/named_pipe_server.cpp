/*
 * Serves all clients from one thread with a level-triggered epoll loop. Run creates the listener,
 * then hands its events to Accept and the clients' events to Read, which does a small step of work
 * and returns. What a client has sent so far is remembered in its PipeConnection, so a message may
 * be spread over many events. Dispatcher calls are made on the loop's thread, and Server owns the
 * descriptors until its destructor closes them.
 */
#include "core/ipc/named_pipe.h"

#include "core/ipc/named_pipe_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace Valdrex {
namespace NamedPipe {
namespace {

// Longest wait without an event, and so roughly how late an idle server notices that KeepRunning
// became false.
constexpr int kWaitMs = 100;
constexpr int kBacklog = 5;
// Bounds each wait on a client that does not read its reply; the other clients are served only
// after the send ends.
constexpr int kReplySendTimeoutMs = 5000;

// One accepted client.
struct PipeConnection {
    // The struct does not close it: CloseConnection or the Server destructor does.
    int fd = -1;
    unsigned char header[4] = {};
    size_t headerBytes = 0;   // of the length still being read
    uint64_t remaining = 0;   // payload bytes still expected; 0 = a length is due
};

class Server {
public:
    explicit Server(Dispatcher& dispatcher) : m_d(dispatcher), m_name(dispatcher.GetName()) {}

    // Leaves the socket file in place; it is removed only on the KeepRunning exit in Run.
    ~Server() {
        for (auto& connection : m_connections) close(connection->fd);
        if (m_epoll >= 0) close(m_epoll);
        if (m_listener >= 0) close(m_listener);
    }

    int Run() {
        if (!CreateListener()) return -1;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        // m_epoll is tested first so that a failed epoll_create1 keeps its errno for the report.
        if (m_epoll < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0)
            return Fail("Error with pipe (%s) event (1). Errno: %d\n", errno);

        epoll_event events[16];
        for (;;) {
            if (!m_d.KeepRunning()) {
                close(m_listener);
                // Marks the listener as closed, or the destructor would close the same number
                // again, perhaps after it was reused elsewhere.
                m_listener = -1;
                unlink(m_path.c_str());
                return 0;
            }
            int count = epoll_wait(m_epoll, events, 16, kWaitMs);
            // A signal leads back to the KeepRunning check and does not end the server.
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return Fail("Error with pipe (%s) event (2). Errno: %d\n", errno);
            for (int i = 0; i < count; ++i) {
                if (events[i].data.fd == m_listener) {
                    if (!Accept()) return -1;
                } else {
                    Read(events[i].data.fd);
                }
            }
        }
    }

private:
    int Fail(const char* format, int error) {
        m_d.Log(format, m_name.c_str(), error);
        return -1;
    }

    // A failure after socket() leaves m_listener set, and the destructor closes it once Run has
    // returned -1.
    bool CreateListener() {
        sockaddr_un address;
        socklen_t length = 0;
        if (!Detail::MakeAddress(m_name, &address, &length)) {
            Fail("Error creating pipe (%s). Errno: %d\n", EINVAL);
            return false;
        }
        // Taken from the address and not from m_name, so that lstat, unlink and chmod act on the
        // very file bind creates when a long name was cut.
        m_path = Detail::AddressPath(address, length);
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            Fail("Error creating pipe (%s). Errno: %d\n", errno);
            return false;
        }
        // Only our user may connect, from the moment the file exists.
        fchmod(m_listener, S_IRUSR | S_IWUSR);
        struct stat old;
        // lstat does not follow links, so a symbolic link at the path is refused like any other
        // file that is not a socket. An old socket must go first, because bind fails on an
        // existing path.
        if (lstat(m_path.c_str(), &old) == 0) {
            if (!S_ISSOCK(old.st_mode)) {
                Fail("Error creating pipe (%s). Errno: %d\n", EEXIST);
                return false;
            }
            unlink(m_path.c_str());
        }
        // The order matters: connections are refused until listen, so the mode is in place before
        // a client can get in.
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            chmod(m_path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(m_listener, kBacklog) != 0) {
            Fail("Error creating pipe (%s). Errno: %d\n", errno);
            return false;
        }
        return true;
    }

    // False ends the whole server, and is returned only when epoll cannot watch the new socket.
    bool Accept() {
        // The client socket is non-blocking so that Read cannot stall the loop and SendAll can
        // apply its own time limit.
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return true;  // the client went away again
        auto connection = std::make_unique<PipeConnection>();
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            Fail("Error with pipe (%s) event (3). Errno: %d\n", errno);
            close(fd);
            return false;
        }
        m_connections.push_back(std::move(connection));
        return true;
    }

    // The pointer stays valid while the vector grows, because the vector holds unique_ptrs and the
    // objects do not move.
    PipeConnection* FindConnection(int fd) {
        for (auto& connection : m_connections)
            if (connection->fd == fd) return connection.get();
        return nullptr;
    }

    // Destroys the connection, so the caller's pointer is dead afterwards; Read returns straight
    // away for that reason.
    void CloseConnection(PipeConnection* connection) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
        close(connection->fd);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->get() == connection) {
                m_connections.erase(it);
                break;
            }
        }
    }

    // One event: the rest of a message comes with the next events.
    void Read(int fd) {
        PipeConnection* c = FindConnection(fd);
        if (!c) return;
        if (c->remaining == 0) {
            // The length itself may come in pieces: after 3 bytes headerBytes is 3, and the next
            // event asks for the 1 byte still due.
            ssize_t n = recv(fd, c->header + c->headerBytes, sizeof c->header - c->headerBytes, 0);
            if (n == 0) return CloseConnection(c);
            if (n < 0) return;
            c->headerBytes += static_cast<size_t>(n);
            if (c->headerBytes < sizeof c->header) return;
            // Reset now, so that the next message starts with an empty header.
            c->headerBytes = 0;
            c->remaining = Detail::ReadLength(c->header);
            if (c->remaining == 0) return;  // empty messages get no reply
        }
        // Never asks for more than this message still lacks, so the start of a following message
        // stays in the socket for a later event.
        const size_t want = c->remaining < kChunkBytes ? static_cast<size_t>(c->remaining) : kChunkBytes;
        ssize_t n = recv(fd, m_buffer, want, 0);
        if (n == 0) return CloseConnection(c);
        // Often just means that the payload has not arrived yet; remaining keeps its value and the
        // next event carries on here.
        if (n < 0) return;
        c->remaining -= static_cast<uint64_t>(n);
        m_d.OnData(m_buffer, static_cast<size_t>(n), c->remaining == 0);
        if (c->remaining != 0) return;

        std::string reply, frame;
        m_d.GetOutgoing(reply);
        if (!Detail::BuildFrame(reply, &frame)) {
            m_d.Log("Error writing to pipe (%s). Errno: %d\n", m_name.c_str(), EMSGSIZE);
        } else if (!Detail::SendAll(fd, frame.data(), frame.size(), kReplySendTimeoutMs)) {
            m_d.Log("Error writing to pipe (%s). Errno: %d\n", m_name.c_str(), errno);
        }
    }

    Dispatcher& m_d;
    const std::string m_name;
    std::string m_path;
    int m_listener = -1;
    int m_epoll = -1;
    std::vector<std::unique_ptr<PipeConnection>> m_connections;
    // One buffer for all connections, overwritten by the next payload read, so OnData has to copy
    // what it wants to keep.
    char m_buffer[kChunkBytes];
};

// The cast back from void* is valid because the Start functions pass exactly a Dispatcher pointer.
int32_t ServerEntry(void* dispatcher) { return RunServer(static_cast<Dispatcher*>(dispatcher)); }
int32_t ClientEntry(void* dispatcher) { return RunClient(static_cast<Dispatcher*>(dispatcher)); }

}  // namespace

int RunServer(Dispatcher* dispatcher) {
    // On the heap because Server contains a 16 KiB buffer, which would otherwise sit on the
    // thread's stack.
    auto server = std::make_unique<Server>(*dispatcher);
    return server->Run();
}

// The dispatcher must outlive the loop, and a detached thread cannot be joined to learn when that
// ends. Errors inside the loop reach the dispatcher's Log, not this result.
bool StartServerThread(Dispatcher* dispatcher) {
    return Thread::StartDetached(&ServerEntry, dispatcher, "NamedPipe Server Thread");
}

bool StartServerThread(Dispatcher* dispatcher, Thread::ThreadHandle** handle) {
    return Thread::Create(&ServerEntry, dispatcher, handle, "NamedPipe Server Thread");
}

bool StartClientThread(Dispatcher* dispatcher) {
    return Thread::StartDetached(&ClientEntry, dispatcher, "NamedPipe Client Thread");
}

}  // namespace NamedPipe
}  // namespace Valdrex
