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
