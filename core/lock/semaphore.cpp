#include "core/lock/semaphore.h"

#include "core/error/error.h"

#include "core/time/time.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <cstdio>

namespace Valdrex {
namespace Lock {

void FormatSemaphoreName(uint32_t id, char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "com.valdrex.sem-%08x", id);
}

bool CreateSemaphore(Semaphore& semaphore) {
    char name[64];
    for (int attempt = 0; attempt < kSemaphoreCreateAttempts; ++attempt) {
        semaphore.id = static_cast<uint32_t>(Time::NowNanoseconds());
        FormatSemaphoreName(semaphore.id, name, sizeof name);
        semaphore.handle = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        if (semaphore.handle != SEM_FAILED) return true;
    }
    ErrorState::Current().systemError = errno;
    return false;
}

bool OpenSemaphore(Semaphore& semaphore, const char* name) {
    semaphore.handle = name != nullptr ? sem_open(name, 0) : SEM_FAILED;
    return semaphore.handle != SEM_FAILED;
}

void DestroySemaphore(Semaphore& semaphore) {
    if (semaphore.handle == SEM_FAILED) return;
    sem_close(semaphore.handle);
    semaphore.handle = SEM_FAILED;
    char name[64];
    FormatSemaphoreName(semaphore.id, name, sizeof name);
    sem_unlink(name);
}

void PostSemaphore(Semaphore& semaphore) {
    if (semaphore.handle != SEM_FAILED) sem_post(semaphore.handle);
}

int WaitSemaphore(Semaphore& semaphore) {
    if (semaphore.handle == SEM_FAILED) return EINVAL;
    while (sem_wait(semaphore.handle) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool TimedWaitSemaphore(uint32_t timeoutMs, Semaphore& semaphore) {
    if (semaphore.handle == SEM_FAILED) return false;
    const uint32_t start = static_cast<uint32_t>(Time::NowMilliseconds());
    const timespec step{0, 1000000};
    for (;;) {
        if (sem_trywait(semaphore.handle) == 0) return true;
        if (timeoutMs == 0 || static_cast<uint32_t>(Time::NowMilliseconds()) - start >= timeoutMs) return false;
        nanosleep(&step, nullptr);
    }
}

}  // namespace Lock
}  // namespace Valdrex
