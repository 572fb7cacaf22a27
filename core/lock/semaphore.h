// Named POSIX counting semaphores whose name stays in place, so another
// process can open them ("com.valdrex.sem-%08x").
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Valdrex {
namespace Lock {

struct Semaphore {
    sem_t* handle = SEM_FAILED;
    uint32_t id = 0;
    bool named = true;  // false: its name was removed at creation
};

// Names tried before creation gives up when each name is taken or refused.
constexpr int kSemaphoreCreateAttempts = 16;

// Creates a semaphore (count 0) under a fresh name: `nameFormat` with its
// one "%08x" filled with the low 32 bits of the monotonic clock. With
// `keepName` the name stays for other processes to open and any failure
// tries a new name; without it the name is removed at once (a semaphore
// private to the process) and only a name already taken tries a new one.
// At most kSemaphoreCreateAttempts names; false (handle SEM_FAILED, the
// system error in the error state) when none worked.
bool CreateNamedSemaphore(Semaphore& semaphore, const char* nameFormat, bool keepName);

// Creates a new semaphore (count 0) under a fresh name made from the
// monotonic clock, retrying with a new name at most kSemaphoreCreateAttempts
// times. False when every attempt failed (handle stays SEM_FAILED).
bool CreateSemaphore(Semaphore& semaphore);
// Formats the name of a semaphore id into `buffer`.
void FormatSemaphoreName(uint32_t id, char* buffer, size_t capacity);
// Opens an existing semaphore by a name that FormatSemaphoreName made and
// records its id, so that DestroySemaphore removes that name; false when
// there is none or the name is not of that form.
bool OpenSemaphore(Semaphore& semaphore, const char* name);
// Closes it and removes its name (when it still has one).
void DestroySemaphore(Semaphore& semaphore);
// A counting post: the count may exceed one.
void PostSemaphore(Semaphore& semaphore);
// Takes one count, resuming after an interruption; 0 on success, else errno.
int WaitSemaphore(Semaphore& semaphore);
// Polls every millisecond until `timeoutMs`; 0 tries once.
bool TimedWaitSemaphore(uint32_t timeoutMs, Semaphore& semaphore);

}  // namespace Lock
}  // namespace Valdrex
