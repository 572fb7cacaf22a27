// A TCP listener of a real second user on 127.0.0.1: a forked child that
// holds only that user's ids listens on an ephemeral port, accepts every
// connection and counts the connections and the bytes that reach it (it
// hangs up on a connection as soon as bytes arrive), for tests of what
// another local user's socket on a port we trust hears.
//
//     Testing::SecondUserListener foreign;
//     if (foreign.Port() == 0) GTEST_SKIP() << "needs root to take a second user's ids";
//     RunClientAgainst(foreign.Port());
//     const auto heard = foreign.Finish();
//     EXPECT_EQ(heard->bytes, 0u);
//
// The child makes plain calls only (no allocation) and ends with _exit.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "tests/support/run_as_user.h"

namespace Testing {

class SecondUserListener {
public:
    struct Heard {
        uint64_t connections = 0;
        uint64_t bytes = 0;
    };

    explicit SecondUserListener(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
        int portPipe[2], control[2], report[2];
        if (pipe2(portPipe, O_CLOEXEC) != 0) return;
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
            close(portPipe[0]);
            close(portPipe[1]);
            return;
        }
        const int portOut = portPipe[1], controlIn = control[0], reportOut = report[1];
        const int parentEnds[3] = {portPipe[0], control[1], report[0]};
        m_process.emplace(
            [=] {
                for (int fd : parentEnds) close(fd);
                Serve(portOut, controlIn, reportOut);
            },
            uid, gid);
        close(portOut);
        close(controlIn);
        close(reportOut);
        m_control = control[1];
        m_report = report[0];
        uint16_t port = 0;
        if (ReadAll(portPipe[0], &port, sizeof port, 10000)) m_port = port;
        close(portPipe[0]);
    }
    ~SecondUserListener() {
        Finish();
        if (m_report >= 0) close(m_report);
    }
    SecondUserListener(const SecondUserListener&) = delete;
    SecondUserListener& operator=(const SecondUserListener&) = delete;

    // 0 when the child could not take the ids (not root) or listen.
    uint16_t Port() const { return m_port; }

    // Ends the listener and answers what it heard; nullopt when it could
    // not tell (it never listened, or did not report).
    std::optional<Heard> Finish() {
        if (m_control < 0) return m_heard;
        close(m_control);
        m_control = -1;
        uint64_t counts[2] = {0, 0};
        if (m_port != 0 && ReadAll(m_report, counts, sizeof counts, 30000)) m_heard = Heard{counts[0], counts[1]};
        if (m_process) m_process->Stop();
        return m_heard;
    }

private:
    static constexpr int kMaxOpen = 256;

    static bool ReadAll(int fd, void* target, size_t length, int timeoutMs) {
        auto* bytes = static_cast<unsigned char*>(target);
        size_t have = 0;
        while (have < length) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, timeoutMs) <= 0) return false;
            const ssize_t n = read(fd, bytes + have, length - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    // In the child, as the second user: listen, count, report on the
    // control pipe's end.
    static void Serve(int portOut, int controlIn, int reportOut) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            _exit(3);
        const uint16_t port = ntohs(address.sin_port);
        if (write(portOut, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
        close(portOut);

        pollfd entries[kMaxOpen + 2];
        int open = 0;  // accepted connections, from entries[2]
        uint64_t counts[2] = {0, 0};
        for (;;) {
            entries[0] = pollfd{controlIn, POLLIN, 0};
            entries[1] = pollfd{listener, open < kMaxOpen ? short{POLLIN} : short{0}, 0};
            for (int i = 0; i < open; ++i) entries[2 + i].events = POLLIN;
            if (poll(entries, static_cast<nfds_t>(2 + open), -1) < 0) {
                if (errno == EINTR) continue;
                _exit(4);
            }
            if (entries[0].revents != 0) break;  // the test is done
            for (int i = 0; i < open;) {
                if (entries[2 + i].revents == 0) {
                    ++i;
                    continue;
                }
                // Whatever arrives is counted and the connection hung up
                // on, so that a client that talks fails at once.
                char block[4096];
                const ssize_t n = read(entries[2 + i].fd, block, sizeof block);
                if (n > 0) counts[1] += static_cast<uint64_t>(n);
                close(entries[2 + i].fd);
                entries[2 + i] = entries[2 + open - 1];
                --open;
            }
            if ((entries[1].revents & POLLIN) != 0) {
                const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    ++counts[0];
                    entries[2 + open] = pollfd{connection, POLLIN, 0};
                    ++open;
                }
            }
        }
        // What is still queued, unread or not yet accepted, counts too.
        auto drain = [&counts](int fd) {
            char block[4096];
            ssize_t n;
            while ((n = recv(fd, block, sizeof block, MSG_DONTWAIT)) > 0) counts[1] += static_cast<uint64_t>(n);
        };
        for (int i = 0; i < open; ++i) drain(entries[2 + i].fd);
        fcntl(listener, F_SETFL, O_NONBLOCK);
        for (int connection; (connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            ++counts[0];
            drain(connection);
            close(connection);
        }
        if (write(reportOut, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) _exit(5);
        _exit(0);
    }

    std::optional<SecondUserProcess> m_process;
    int m_control = -1;
    int m_report = -1;
    uint16_t m_port = 0;
    std::optional<Heard> m_heard;
};

}  // namespace Testing
