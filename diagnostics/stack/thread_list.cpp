/*
 * Lists the process's threads through the hold module and reads a thread's name from the proc file
 * system, with plain system calls and fixed buffers.
 */
#include "diagnostics/stack/thread_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/debug/thread_hold.h"
#include "diagnostics/stack/fixed_text.h"

namespace Valdrex {
namespace Debug {
int ListThreads(ThreadId* out, int capacity) {
    return ListProcessThreads(out, capacity);
}

void GetThreadName(ThreadId thread, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    out[0] = '\0';
    if (thread <= 0) return;
    FixedText<64> path;
    path.Append("/proc/self/task/").AppendUnsigned(static_cast<uint64_t>(thread)).Append("/comm");
    // Opening or reading may change errno; restoring it matters when this runs in a signal
    // handler, whose interrupted code may be about to check it.
    const int savedErrno = errno;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char name[32];
        const ssize_t n = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        int length = n > 0 ? static_cast<int>(n) : 0;
        while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
        // The kernel's trailing newline is already stripped, and a name longer than size - 1 is
        // cut.
        int i = 0;
        for (; i < length && i + 1 < size; ++i) out[i] = name[i];
        out[i] = '\0';
    }
    errno = savedErrno;
}

}  // namespace Debug
}  // namespace Valdrex
