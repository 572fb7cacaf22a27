#include "core/lock/semaphore.h"

#include "core/error/error.h"

#include "core/time/time.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace Valdrex {
namespace Lock {

void FormatSemaphoreName(uint32_t id, char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "com.valdrex.sem-%08x", id);
}

namespace {

// The name `format` gives for `id`: its one "%08x" replaced by the id.
bool FormatName(const char* format, uint32_t id, char* buffer, size_t capacity) {
    const char* at = format != nullptr ? std::strstr(format, "%08x") : nullptr;
    if (at == nullptr || std::strstr(at + 4, "%") != nullptr || std::strchr(format, '%') != at) return false;
    const int n = std::snprintf(buffer, capacity, "%.*s%08x%s", static_cast<int>(at - format), format, id, at + 4);
    return n > 0 && static_cast<size_t>(n) < capacity;
}

}  // namespace

bool CreateNamedSemaphore(Semaphore& semaphore, const char* nameFormat, bool keepName) {
    char name[256];
    int error = EINVAL;
    for (int attempt = 0; attempt < kSemaphoreCreateAttempts; ++attempt) {
        semaphore.id = static_cast<uint32_t>(Time::NowNanoseconds());
        if (!FormatName(nameFormat, semaphore.id, name, sizeof name)) break;
        semaphore.handle = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        if (semaphore.handle != SEM_FAILED) {
            semaphore.named = keepName;
            if (!keepName) sem_unlink(name);  // private to this process from now on
            return true;
        }
        error = errno;
        // A private semaphore tries again only when the name was taken.
        if (!keepName && error != EEXIST) break;
    }
    ErrorState::Current().systemError = error;
    return false;
}

bool CreateSemaphore(Semaphore& semaphore) {
    return CreateNamedSemaphore(semaphore, "com.valdrex.sem-%08x", true);
}

namespace {

constexpr char kNamePrefix[] = "com.valdrex.sem-";
constexpr std::size_t kPrefixLength = sizeof kNamePrefix - 1;
constexpr std::size_t kIdDigits = 8;

// The id a name of ours was made from; false for any other name.
bool ParseSemaphoreName(const char* name, uint32_t* id) {
    if (name == nullptr || std::strncmp(name, kNamePrefix, kPrefixLength) != 0) return false;
    const char* digits = name + kPrefixLength;
    uint32_t value = 0;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const char c = digits[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    if (digits[kIdDigits] != '\0') return false;
    *id = value;
    return true;
}

}  // namespace

bool OpenSemaphore(Semaphore& semaphore, const char* name) {
    // The id is what DestroySemaphore removes the name by, so only names made
    // by FormatSemaphoreName can be opened.
    uint32_t id = 0;
    semaphore.handle = ParseSemaphoreName(name, &id) ? sem_open(name, 0) : SEM_FAILED;
    if (semaphore.handle == SEM_FAILED) return false;
    semaphore.id = id;
    semaphore.named = true;
    return true;
}

void DestroySemaphore(Semaphore& semaphore) {
    if (semaphore.handle == SEM_FAILED) return;
    sem_close(semaphore.handle);
    semaphore.handle = SEM_FAILED;
    // A private semaphore's name may belong to another one by now.
    if (!semaphore.named) return;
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
