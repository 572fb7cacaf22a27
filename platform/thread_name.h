// The kernel's name of the calling thread, shown by ps, top and debuggers.
#pragma once

#include <string>

namespace Platform {

// The kernel keeps at most this many bytes of a thread name.
constexpr size_t kKernelThreadNameBytes = 15;

// Gives the calling thread a kernel name: the first 15 bytes of `name`,
// cut back to a whole UTF-8 character. An empty name changes nothing.
void SetCurrentThreadName(const char* name);

// The calling thread's kernel name ("" when it cannot be read).
std::string GetCurrentThreadName();

}  // namespace Platform
