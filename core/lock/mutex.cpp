/*
 * Wraps a pthread mutex as a recursive lock. Each RMutex is initialised from one shared attribute,
 * which CallOnce prepares on first use, so an RMutex built during static initialisation finds it
 * ready.
 */
#include "core/lock/mutex.h"

#include "core/lock/call_once.h"
#include "core/time/time.h"

#include <time.h>

namespace Valdrex {
namespace Lock {

namespace {

pthread_mutexattr_t g_recursiveAttribute;
Thread::OnceGuard g_attributeOnce;

void MakeRecursiveAttribute(void*) {
    pthread_mutexattr_init(&g_recursiveAttribute);
    pthread_mutexattr_settype(&g_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

}  // namespace

const pthread_mutexattr_t* RecursiveAttribute() {
    Thread::CallOnce(g_attributeOnce, &MakeRecursiveAttribute, nullptr);
    return &g_recursiveAttribute;
}

RMutex::RMutex() { pthread_mutex_init(&m_mutex, RecursiveAttribute()); }
RMutex::~RMutex() { pthread_mutex_destroy(&m_mutex); }
void RMutex::lock() { pthread_mutex_lock(&m_mutex); }
void RMutex::unlock() { pthread_mutex_unlock(&m_mutex); }
bool RMutex::try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

void LockMutex(RMutex& mutex) { mutex.lock(); }
void UnlockMutex(RMutex& mutex) { mutex.unlock(); }
RMutex* TryLockMutex(RMutex& mutex) { return mutex.try_lock() ? &mutex : nullptr; }

RMutex* TimedLockMutex(uint32_t timeoutMs, RMutex& mutex) {
    if (timeoutMs == 0) return TryLockMutex(mutex);
    const uint32_t start = static_cast<uint32_t>(Time::NowMilliseconds());
    const timespec step{0, 1000000};
    for (;;) {
        // Trying before checking the time means that a mutex freed during the last sleep is still
        // taken.
        if (mutex.try_lock()) return &mutex;
        // Unsigned 32-bit subtraction survives a wrap of the clock: start 4294967290 and now 4
        // give 10 ms.
        if (static_cast<uint32_t>(Time::NowMilliseconds()) - start >= timeoutMs) return nullptr;
        nanosleep(&step, nullptr);
    }
}

}  // namespace Lock
}  // namespace Valdrex
