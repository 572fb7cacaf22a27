#include "diagnostics/stack/thread_list.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "diagnostics/stack/fixed_text.h"

namespace Valdrex {
namespace Debug {
namespace {

struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

}  // namespace

int ListThreads(ThreadId* out, int capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    const int savedErrno = errno;
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        errno = savedErrno;
        return 0;
    }
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->length;
            long tid = 0;
            const char* c = entry->name;
            if (*c < '0' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
            if (*c == '\0' && tid > 0 && count < capacity) out[count++] = static_cast<ThreadId>(tid);
        }
    }
    ::close(fd);
    errno = savedErrno;
    return count;
}

void GetThreadName(ThreadId thread, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    out[0] = '\0';
    if (thread <= 0) return;
    FixedText<64> path;
    path.Append("/proc/self/task/").AppendUnsigned(static_cast<uint64_t>(thread)).Append("/comm");
    const int savedErrno = errno;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char name[32];
        const ssize_t n = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        int length = n > 0 ? static_cast<int>(n) : 0;
        while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
        int i = 0;
        for (; i < length && i + 1 < size; ++i) out[i] = name[i];
        out[i] = '\0';
    }
    errno = savedErrno;
}

}  // namespace Debug
}  // namespace Valdrex
