// Lets the worker's owner cut a transfer short from another thread: a
// transfer registers its libcurl multi handle while it runs, and Cancel
// marks every later transfer refused and wakes the one that waits.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace hcq {
namespace analytics {

class TransferCanceller {
public:
    // Registers the running transfer's handle; false when cancelled already.
    bool Begin(CURLM* multi);
    void End();
    bool Cancelled() const;
    void Cancel();

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    CURLM* m_active = nullptr;
};

}  // namespace analytics
}  // namespace hcq
