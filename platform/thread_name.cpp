/*
 * Sets and reads the calling thread's name through pthreads, cutting it to the kernel's limit
 * first.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace Platform {

void SetCurrentThreadName(const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    size_t len = strnlen(name, kKernelThreadNameBytes + 1);
    if (len > kKernelThreadNameBytes) {
        // With 15 bytes kept, name[15] is the first one dropped; if a two-byte character fills
        // bytes 14 and 15, len falls to 14 and both go.
        len = kKernelThreadNameBytes;
        // Do not leave half a UTF-8 sequence: back up over continuation bytes.
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    char cut[kKernelThreadNameBytes + 1];
    std::memcpy(cut, name, len);
    cut[len] = '\0';
    if (len > 0) pthread_setname_np(pthread_self(), cut);
}

std::string GetCurrentThreadName() {
    char buf[kKernelThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
    return std::string(buf);
}

}  // namespace Platform
