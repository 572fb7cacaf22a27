/*
 * Checks that a count starts at 0, that the Release reaching 0 deletes the object, and that
 * threads and copies leave it right. The test type adds to an outside counter in its destructor,
 * so a deletion can be seen without touching the freed object.
 */
#include "core/lock/ref_counted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Valdrex::Lock::RefCounted;

struct Tracked : RefCounted {
    explicit Tracked(std::atomic<int>* deletions) : deletions_(deletions) {}
    ~Tracked() override { deletions_->fetch_add(1); }
    std::atomic<int>* deletions_;
};

TEST(RefCounted, LastReleaseDeletesOnce) {
    std::atomic<int> deletions{0};
    auto* object = new Tracked(&deletions);
    EXPECT_EQ(object->RefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(RefCounted, ConcurrentHoldersLeaveTheCountWhereItStarted) {
    std::atomic<int> deletions{0};
    auto* object = new Tracked(&deletions);
    // This reference outlasts the threads; without it the first Release to reach 0 would delete
    // the object while others still use it.
    object->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(deletions.load(), 0);
    object->Release();
    EXPECT_EQ(deletions.load(), 1);
}

TEST(RefCounted, CopiesStartUncounted) {
    std::atomic<int> deletions{0};
    // Lives on the stack, so it must not be released down to 0, which would delete it.
    Tracked original(&deletions);
    original.AddRef();
    Tracked copy(original);
    EXPECT_EQ(copy.RefCount(), 0);
    copy = original;
    EXPECT_EQ(copy.RefCount(), 0);

    std::atomic<int32_t> counter{3};
    EXPECT_EQ(Valdrex::Lock::AtomicDecrement(&counter), 2);
}

}  // namespace
