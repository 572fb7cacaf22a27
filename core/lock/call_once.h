// A once-initialisation guard for static state: the init function runs
// exactly once per guard and every caller returns only after it has run.
#pragma once

#include <atomic>
#include <cstdint>

namespace Valdrex {
namespace Thread {

// Constant-initialised, so a static guard works before main.
struct OnceGuard {
    std::atomic<bool> done{false};
    std::atomic<int32_t> callers{0};
};

using OnceFunction = void (*)(void* argument);

void CallOnce(OnceGuard& guard, OnceFunction init, void* argument);

}  // namespace Thread
}  // namespace Valdrex
