// Base of objects shared by intrusive count. The count is atomic, so
// references may be taken and dropped on any thread; the release that
// brings it to 0 deletes the object, exactly once.
#pragma once

#include <atomic>
#include <cstdint>

namespace Valdrex {
namespace Lock {

// Atomically subtracts 1 and returns the value after the subtraction.
int32_t AtomicDecrement(std::atomic<int32_t>* counter);

class RefCounted {
public:
    // A new object has no reference until its first holder takes one. Copies
    // start uncounted too: the count belongs to the object, not its value.
    RefCounted() noexcept : count_(0) {}
    RefCounted(const RefCounted&) noexcept : count_(0) {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }

    virtual ~RefCounted();
    // Deletes the object; the last Release calls it.
    virtual void DeleteThis();

    // Both return the new count; Release deletes at 0. Releasing more
    // references than were taken is not allowed.
    int32_t AddRef() noexcept;
    int32_t Release();

    int32_t RefCount() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> count_;
};

}  // namespace Lock
}  // namespace Valdrex
