// A port of 127.0.0.1 that refuses every connection at once, as a server
// that is down does: the socket is bound, so that nobody else takes the
// port while the test runs, and never listens.
//
//     Testing::RefusedPort down;
//     list->AddServer(down.Url());   // "http://127.0.0.1:<port>/"
//
// Failures to set up throw std::runtime_error, which fails the test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace Testing {

class RefusedPort {
public:
    RefusedPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (m_fd >= 0) close(m_fd);
            throw std::runtime_error("no port to refuse connections on");
        }
        m_port = ntohs(address.sin_port);
    }
    ~RefusedPort() { close(m_fd); }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    int Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace Testing
