/*
 * Publishes one process-wide cache object through an atomic pointer; installing again finds the
 * pointer set and leaves it alone.
 */
#include "core/url/url_cache.h"

#include <atomic>

namespace Valdrex {
namespace URL {
namespace {
std::atomic<URLCache*> g_shared{nullptr};
}

void InstallSharedURLCache() {
    static URLCache cache;
    URLCache* expected = nullptr;
    g_shared.compare_exchange_strong(expected, &cache);
}

URLCache* SharedURLCache() { return g_shared.load(); }

}  // namespace URL
}  // namespace Valdrex
