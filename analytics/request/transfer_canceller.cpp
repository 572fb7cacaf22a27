#include "analytics/request/transfer_canceller.h"

namespace hcq {
namespace analytics {

bool TransferCanceller::Begin(CURLM* multi) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) return false;
    m_active = multi;
    return true;
}

void TransferCanceller::End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = nullptr;
}

bool TransferCanceller::Cancelled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

void TransferCanceller::Cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    // The wake-up is kept until the transfer's next wait, so it cannot be missed.
    if (m_active != nullptr) curl_multi_wakeup(m_active);
}

}  // namespace analytics
}  // namespace hcq
