/*
 * Copies this process's own memory through process_vm_readv, so that a bad address comes back as
 * false; the range probe and the word read both rest on that one copy.
 */
#include "diagnostics/stack/safe_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace Valdrex {
namespace Debug {

bool ReadMemory(uint64_t address, void* out, size_t size) {
    if (size == 0) return true;
    if (address == 0 || out == nullptr) return false;
    // Restored after the call, so that code interrupted by a signal finds its errno unchanged.
    const int savedErrno = errno;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    errno = savedErrno;
    // A partial copy counts as a failure too.
    return n == static_cast<ssize_t>(size);
}

bool IsReadable(uint64_t address, size_t size) {
    unsigned char scratch[64];
    while (size > 0) {
        const size_t chunk = size < sizeof scratch ? size : sizeof scratch;
        if (!ReadMemory(address, scratch, chunk)) return false;
        address += chunk;
        size -= chunk;
    }
    return true;
}

bool ReadWord(uint64_t address, uint64_t* out) {
    return ReadMemory(address, out, sizeof *out);
}

}  // namespace Debug
}  // namespace Valdrex
