#include "core/error/error.h"

#include "core/string/format.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

namespace Valdrex {
namespace {

std::atomic<bool> g_recording{true};

constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kStackText = 2048;

}  // namespace

ErrorChain* ErrorChain::Push(ErrorChain* chain, int32_t code, const char* message, int32_t source) {
    if (!g_recording.load(std::memory_order_relaxed)) return nullptr;
    if (message == nullptr) message = "";
    const int32_t depth = chain == nullptr ? 0 : chain->depth + 1;
    const char* previous = chain == nullptr ? "" : chain->text.c_str();

    std::size_t size = std::strlen(message) + std::strlen(previous) + 101;
    if (size > kMaxText) size = kMaxText;
    char stackBuffer[kStackText];
    std::unique_ptr<char[]> heapBuffer;
    char* buffer = stackBuffer;
    if (size > kStackText) {
        heapBuffer.reset(new char[size]);
        buffer = heapBuffer.get();
    }
    String::Printf(buffer, size, "[%d] err=%d text=%s\n%s", depth, code, message, previous);

    auto* record = new ErrorChain;
    record->depth = depth;
    record->code = code;
    record->source = source;
    record->message = message;
    record->text = buffer;
    if (chain == nullptr) return record;

    // Keep the newest record at the chain's address: the old newest contents
    // move into the new block, which becomes the second record.
    std::swap(record->depth, chain->depth);
    std::swap(record->code, chain->code);
    std::swap(record->source, chain->source);
    std::swap(record->message, chain->message);
    std::swap(record->text, chain->text);
    record->next = chain->next;
    chain->next = record;

    if (chain->depth >= kMaxRecords) {
        ErrorChain* beforeLast = chain;
        while (beforeLast->next != nullptr && beforeLast->next->next != nullptr) beforeLast = beforeLast->next;
        delete beforeLast->next;
        beforeLast->next = nullptr;
    }
    return chain;
}

void ErrorChain::Free(ErrorChain* chain) {
    while (chain != nullptr) {
        ErrorChain* next = chain->next;
        delete chain;
        chain = next;
    }
}

namespace {

// Trivially destructible, so never destroyed: it outlives every other
// thread-local and static object that may still record a failure.
thread_local ErrorState t_state;
thread_local bool t_chainFreed = false;

// Frees the thread's chain among its thread-local objects and leaves the
// state empty, so that later records find no freed memory.
struct ChainReaper {
    ~ChainReaper() {
        ErrorChain::Free(t_state.chain);
        t_state.chain = nullptr;
        t_chainFreed = true;
    }
};

}  // namespace

ErrorState& ErrorState::Current() {
    // Made on the thread's first use, so destroyed among its thread-local objects.
    thread_local ChainReaper reaper;
    static_cast<void>(reaper);
    return t_state;
}

ErrorChain* ErrorState::SetChain(ErrorChain* chain) {
    ErrorState& state = Current();
    ErrorChain* old = state.chain;
    if (old == chain) return old;
    if (t_chainFreed) {
        // Nothing would free it any more.
        ErrorChain::Free(chain);
        return nullptr;
    }
    state.chain = chain;
    ErrorChain::Free(old);
    return nullptr;
}

ErrorChain* RecordError(int32_t code, const char* message, int32_t source) {
    ErrorState& state = ErrorState::Current();
    if (t_chainFreed) return nullptr;
    ErrorChain* newest = ErrorChain::Push(state.chain, code, message, source);
    if (newest != nullptr) ErrorState::SetChain(newest);
    return newest;
}

int32_t GetLastError() { return ErrorState::Current().code; }

int32_t ErrorDepth() {
    const ErrorChain* chain = ErrorState::Current().chain;
    return chain != nullptr ? chain->depth : -1;
}

const ErrorChain* ErrorsSince(int32_t depth) {
    const ErrorChain* chain = ErrorState::Current().chain;
    return chain != nullptr && chain->depth > depth ? chain : nullptr;
}

void SetErrorRecording(bool on) { g_recording.store(on, std::memory_order_relaxed); }
bool IsErrorRecording() { return g_recording.load(std::memory_order_relaxed); }

}  // namespace Valdrex
