/*
 * Keeps one process-wide settings record behind a mutex: each setter changes its own fields under
 * the lock and the getter copies the whole record, so a reader never meets a half-written cookie
 * string. The download switch is a separate atomic flag, read without the lock.
 */
#include "streaming/transport/transport_settings.h"

#include <atomic>
#include <mutex>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

struct Store {
    std::mutex mutex;
    TransportSettings settings{10000, {}, {}, false};
};

Store& TheStore() {
    // Never deleted, so a thread still running during static destruction can lock the mutex.
    static Store* store = new Store;  // used until the process ends
    return *store;
}

std::atomic<bool> g_disabled{false};

}  // namespace

TransportSettings GetTransportSettings() {
    std::lock_guard<std::mutex> hold(TheStore().mutex);
    // The copy is complete before `hold` unlocks.
    return TheStore().settings;
}

void SetTransportRequestTimeout(uint32_t milliseconds) {
    std::lock_guard<std::mutex> hold(TheStore().mutex);
    TheStore().settings.timeoutMs = milliseconds;
}

void SetTransportCookie(const char* name, const char* value) {
    std::lock_guard<std::mutex> hold(TheStore().mutex);
    if (name) TheStore().settings.cookieName = name;
    if (value) TheStore().settings.cookieValue = value;
}

void SetTransportSynchronous(bool synchronous) {
    std::lock_guard<std::mutex> hold(TheStore().mutex);
    TheStore().settings.synchronous = synchronous;
}

void SetDownloadsDisabled(bool disabled) { g_disabled = disabled; }
bool DownloadsDisabled() { return g_disabled; }

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
