#include "core/lock/ref_counted.h"

namespace Valdrex {
namespace Lock {

int32_t AtomicDecrement(std::atomic<int32_t>* counter) {
    // Release/acquire so that the deleting thread sees every other owner's
    // writes to the object.
    return counter->fetch_sub(1, std::memory_order_acq_rel) - 1;
}

RefCounted::~RefCounted() = default;

void RefCounted::DeleteThis() { delete this; }

int32_t RefCounted::AddRef() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t RefCounted::Release() {
    int32_t count = AtomicDecrement(&count_);
    if (count == 0) DeleteThis();
    return count;
}

}  // namespace Lock
}  // namespace Valdrex
