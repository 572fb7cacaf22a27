// The lock interface of the log library and its plain, non-recursive
// implementation.
#pragma once

#include <memory>
#include <mutex>

namespace hcy {
namespace log {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

class LogMutex : public Mutex {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

std::unique_ptr<Mutex> MakeMutex();

// Holds a Mutex for one scope.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { mutex_.Unlock(); }

private:
    Mutex& mutex_;
};

}  // namespace log
}  // namespace hcy
