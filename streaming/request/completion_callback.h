// The completion callback of an asynchronous streaming request: counted,
// told of the request's success once, when its last reference goes
// (OnComplete runs there and usually deletes the object).
//
// Thread safety: the count and the success flag are atomic; OnComplete runs
// on the thread that drops the last reference (the process thread, the
// storage thread or the caller).
#pragma once

#include <atomic>
#include <cstdint>

namespace Valdrex {
namespace Streaming {

class CompletionCallback {
public:
    virtual ~CompletionCallback() = default;
    // Reads Succeeded() and disposes of the object.
    virtual void OnComplete() = 0;

    int32_t AddRef() { return ++m_refCount; }
    // The release that brings the count from 1 to 0 calls OnComplete.
    int32_t Release() {
        const int32_t left = --m_refCount;
        if (left == 0) OnComplete();
        return left;
    }
    // Only ever cleared: a callback shared by several requests (or a chain
    // of them) succeeds only when none of them failed, whichever ends last.
    void MarkFailed() { m_success.store(false); }
    bool Succeeded() const { return m_success.load(); }

private:
    std::atomic<bool> m_success{true};
    std::atomic<int32_t> m_refCount{0};
};

}  // namespace Streaming
}  // namespace Valdrex
