/*
 * Starts detached threads through the installed starter or, without one, directly with pthreads,
 * handing entry, argument and name over in a heap block that the new thread then owns.
 */
#include "platform/thread_start.h"

#include <pthread.h>

#include <atomic>

#include "platform/thread_name.h"

namespace Platform {
namespace {

std::atomic<DetachedThreadStarter> g_starter{nullptr};

struct PlainStart {
    void (*entry)(void*);
    void* argument;
    // Only the pointer is kept, so the text must stay valid until the new thread has read it.
    const char* name;
};

void* PlainTrampoline(void* raw) {
    // Copied and freed before entry runs, so the block does not leak even if entry never returns.
    const PlainStart start = *static_cast<PlainStart*>(raw);
    delete static_cast<PlainStart*>(raw);
    if (start.name != nullptr) SetCurrentThreadName(start.name);
    start.entry(start.argument);
    return nullptr;
}

}  // namespace

void SetDetachedThreadStarter(DetachedThreadStarter starter) { g_starter.store(starter); }

bool StartDetachedThread(void (*entry)(void*), void* argument, const char* name) {
    if (entry == nullptr) return false;
    if (DetachedThreadStarter starter = g_starter.load()) return starter(entry, argument, name);
    auto* start = new PlainStart{entry, argument, name};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &PlainTrampoline, start) == 0;
    pthread_attr_destroy(&attributes);
    // Without a thread the trampoline never runs, so the block is still ours to free.
    if (!started) delete start;
    return started;
}

}  // namespace Platform
