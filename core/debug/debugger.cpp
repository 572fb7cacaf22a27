#include "core/debug/debugger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Valdrex {
namespace Debug {

bool IsDebuggerAttached() {
    // Read with plain system calls: this runs on the way to an abort, maybe
    // with the heap in any state.
    const int savedErrno = errno;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = savedErrno;
        return false;
    }
    char text[4096];
    size_t used = 0;
    for (ssize_t n; used + 1 < sizeof text && (n = ::read(fd, text + used, sizeof text - 1 - used)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    errno = savedErrno;
    text[used] = '\0';
    const char* field = std::strstr(text, "\nTracerPid:");
    if (field == nullptr) return false;
    field += std::strlen("\nTracerPid:");
    while (*field == ' ' || *field == '\t') ++field;
    return *field >= '1' && *field <= '9';
}

void Debugger() {
    if (IsDebuggerAttached()) ::raise(SIGTRAP);
}

}  // namespace Debug
}  // namespace Valdrex
