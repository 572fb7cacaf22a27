/*
 * Builds one libcurl share handle on first use and gives it lock callbacks, so that threads using
 * the handle take turns on each kind of shared data.
 */
#include "core/url/url_connections.h"

#include <mutex>

namespace Valdrex {
namespace URL {
namespace Detail {
namespace {

// One mutex per kind of shared data.
std::mutex g_locks[CURL_LOCK_DATA_LAST];

void Lock(CURL*, curl_lock_data data, curl_lock_access, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_locks[data].lock();
}

void Unlock(CURL*, curl_lock_data data, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_locks[data].unlock();
}

}  // namespace

CURLSH* SharedConnections() {
    static CURLSH* const share = [] {
        CURLSH* made = curl_share_init();
        if (!made) return made;
        // The lock callbacks go in before connections are shared. If a step fails, the static
        // keeps the null result and no later call tries again.
        if (curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &Lock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &Unlock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(made);
            return static_cast<CURLSH*>(nullptr);
        }
        return made;
    }();
    return share;
}

}  // namespace Detail
}  // namespace URL
}  // namespace Valdrex
