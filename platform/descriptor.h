// A file descriptor closed when its holder goes out of scope, for the
// platform layer's short-lived opens (files, pipes, netlink sockets).
#pragma once

#include <unistd.h>

namespace Platform {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // -1 when the open failed.
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace Platform
