// A one-answer-per-connection HTTP server on 127.0.0.1 for the fuzz targets
// that feed a real transfer: each connection's request is read up to its
// blank line, respond(request) gives the bytes sent back whole, then the
// connection is closed. Runs on a detached thread for the process's life.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace FuzzSupport {

// The port it listens on; aborts when it cannot listen.
template <class Respond>
int StartLoopbackServer(Respond respond) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    std::thread([fd, respond = std::move(respond)] {
        for (;;) {
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The request, up to its blank line (a GET has no body).
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            if (request.find(' ') != std::string::npos) {
                const std::string answer = respond(request);
                size_t sent = 0;
                while (sent < answer.size()) {
                    const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
            shutdown(client, SHUT_RDWR);
            close(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

}  // namespace FuzzSupport
