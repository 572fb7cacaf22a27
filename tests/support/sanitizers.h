// Which sanitizer a test binary is built with, for the few cases a
// sanitizer cannot run: ThreadSanitizer starts no thread in a forked copy
// of a threaded process, so tests whose child starts threads skip there.
#pragma once

// g++ says __SANITIZE_THREAD__, clang answers __has_feature.
#if defined(__SANITIZE_THREAD__)
#define HCY_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HCY_TEST_UNDER_TSAN 1
#endif
#endif

namespace Testing {

// How soon after a quit a wait that sleeps on the quit notification has
// ended. ThreadSanitizer's instrumentation runs the woken thread several
// times slower, and timing is not what that build checks (its races are):
// there the bound is five times as long.
#if defined(HCY_TEST_UNDER_TSAN)
constexpr long kQuitWakeBoundMs = 250;
#else
constexpr long kQuitWakeBoundMs = 50;
#endif

}  // namespace Testing
