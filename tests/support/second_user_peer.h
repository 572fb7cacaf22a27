// A connection whose far end a real second user holds while the port's
// listener is someone else's: the second user listens on 127.0.0.1, takes
// one connection from the test, then closes its listener and keeps the
// connection, so that the test (or anyone) can listen on that port again.
// For tests of code that must judge a connection by its own peer, not by
// whoever listens on the port now.
//
//     Testing::SecondUserPeer theirs;
//     const int client = theirs.Connect(&ends);   // ends: both addresses and ports
//     if (client < 0) GTEST_SKIP() << "needs root, to listen as a second user";
//     OwnListenerOn(theirs.Port());               // the port is ours to listen on now
//
// The child makes plain calls only and ends with _exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/run_as_user.h"

namespace Testing {

class SecondUserPeer {
public:
    explicit SecondUserPeer(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
        int portPipe[2], control[2];
        if (pipe2(portPipe, O_CLOEXEC) != 0) return;
        if (pipe2(control, O_CLOEXEC) != 0) {
            close(portPipe[0]);
            close(portPipe[1]);
            return;
        }
        const int toParent = portPipe[1], controlIn = control[0];
        const int parentEnds[2] = {portPipe[0], control[1]};
        m_process.emplace(
            [=] {
                for (int fd : parentEnds) close(fd);
                Serve(toParent, controlIn);
            },
            uid, gid);
        close(toParent);
        close(controlIn);
        m_fromChild = portPipe[0];
        m_control = control[1];
        uint16_t port = 0;
        if (ReadAll(m_fromChild, &port, sizeof port)) m_port = port;
    }
    ~SecondUserPeer() {
        if (m_client >= 0) close(m_client);
        if (m_control >= 0) close(m_control);
        if (m_process) m_process->Stop();
        if (m_fromChild >= 0) close(m_fromChild);
    }
    SecondUserPeer(const SecondUserPeer&) = delete;
    SecondUserPeer& operator=(const SecondUserPeer&) = delete;

    // 0 when the child could not take the ids (not root) or listen.
    uint16_t Port() const { return m_port; }

    // Connects to the second user's listener and waits until it has taken
    // the connection and closed the listener. Our end, or -1; the ends of
    // the connection go to the numeric addresses and ports given.
    int Connect(std::string* peerAddress, uint16_t* peerPort, std::string* localAddress, uint16_t* localPort) {
        if (m_port == 0 || m_client >= 0) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char accepted = 0;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            !ReadAll(m_fromChild, &accepted, 1)) {
            if (fd >= 0) close(fd);
            return -1;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        *peerAddress = "127.0.0.1";
        *peerPort = m_port;
        *localAddress = text;
        *localPort = ntohs(local.sin_port);
        m_client = fd;
        return fd;
    }

private:
    static bool ReadAll(int fd, void* target, size_t length) {
        auto* bytes = static_cast<unsigned char*>(target);
        size_t have = 0;
        while (have < length) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 30000) <= 0) return false;
            const ssize_t n = read(fd, bytes + have, length - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    // In the child, as the second user. SO_REUSEADDR passes to the taken
    // connection, which lets a new listener bind the port beside it.
    static void Serve(int toParent, int controlIn) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            _exit(3);
        const uint16_t port = ntohs(address.sin_port);
        if (write(toParent, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
        int connection;
        while ((connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (connection < 0) _exit(4);
        close(listener);
        const char accepted = 1;
        if (write(toParent, &accepted, 1) != 1) _exit(4);
        // Keeps the connection until the test closes the control pipe.
        char ignored;
        while (read(controlIn, &ignored, 1) < 0 && errno == EINTR) {
        }
        close(connection);
        _exit(0);
    }

    std::optional<SecondUserProcess> m_process;
    int m_fromChild = -1;
    int m_control = -1;
    int m_client = -1;
    uint16_t m_port = 0;
};

}  // namespace Testing
