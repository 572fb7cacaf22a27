// The core recursive mutex (`RMutex`): a POSIX mutex with the process-wide
// recursive attribute, lockable again by the thread that holds it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Valdrex {
namespace Lock {

class RMutex {
public:
    // Initialises the mutex with the recursive attribute (made on first use).
    RMutex();
    ~RMutex();
    RMutex(const RMutex&) = delete;
    RMutex& operator=(const RMutex&) = delete;

    // BasicLockable, so std::lock_guard and std::unique_lock work.
    void lock();
    void unlock();
    bool try_lock();

    pthread_mutex_t* native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// The shared recursive attribute, made once.
const pthread_mutexattr_t* RecursiveAttribute();

void LockMutex(RMutex& mutex);
void UnlockMutex(RMutex& mutex);
// One attempt; the mutex when it was taken, else null.
RMutex* TryLockMutex(RMutex& mutex);
// Tries until `timeoutMs` have passed on the millisecond clock, polling every
// millisecond; 0 tries once. The mutex when taken, else null.
RMutex* TimedLockMutex(uint32_t timeoutMs, RMutex& mutex);

// Holds a mutex for a scope.
class AutoLock {
public:
    explicit AutoLock(RMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~AutoLock() { m_mutex.unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    RMutex& m_mutex;
};

}  // namespace Lock
}  // namespace Valdrex
