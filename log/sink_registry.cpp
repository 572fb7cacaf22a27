#include "log/sink_registry.h"

#include <algorithm>
#include <atomic>

#include "log/thread_texts.h"

namespace hcy {
namespace log {

namespace {

std::atomic<bool> g_enabled{false};

// Set while this thread holds the registry's lock. The lock is not
// recursive: a sink that logs would otherwise deadlock on itself, so its
// entry is dropped instead.
thread_local bool t_holdsLock = false;

class HeldLock {
public:
    explicit HeldLock(Mutex& mutex) : guard_(mutex) { t_holdsLock = true; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { t_holdsLock = false; }

private:
    MutexGuard guard_;
};

}  // namespace

std::unique_ptr<Mutex> MakeMutex() {
    return std::make_unique<LogMutex>();
}

SinkRegistry::SinkRegistry() : mutex_(MakeMutex()) {}

void SinkRegistry::AddSink(Sink* sink) {
    if (sink == nullptr) return;
    sink->Start();
    HeldLock lock(*mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
        sinks_.push_back(sink);
    }
}

void SinkRegistry::RemoveSink(Sink* sink) {
    if (t_holdsLock) return;
    HeldLock lock(*mutex_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) return;
    sink->Stop();
    *it = sinks_.back();
    sinks_.pop_back();
}

void SinkRegistry::DispatchEntry(const Entry& entry) {
    if (t_holdsLock) return;
    HeldLock lock(*mutex_);
    for (Sink* sink : sinks_) {
        sink->Log(entry);
    }
}

void SinkRegistry::StopAndDeleteAll() {
    if (t_holdsLock) return;
    HeldLock lock(*mutex_);
    // Each sink leaves the list before it is stopped, so a sink that throws
    // from Stop is neither stopped nor deleted twice.
    while (!sinks_.empty()) {
        std::unique_ptr<Sink> sink(sinks_.front());
        sinks_.erase(sinks_.begin());
        try {
            sink->Stop();
        } catch (...) {
            // A sink that fails to stop is still given up.
        }
    }
}

void SinkRegistry::Shutdown() {
    if (!g_enabled.exchange(false)) return;
    StopAndDeleteAll();
}

void SinkRegistry::Reset() {
    g_enabled.store(false);
    StopAndDeleteAll();
}

SinkRegistry& Registry() {
    static SinkRegistry* const registry = new SinkRegistry();
    return *registry;
}

void DispatchEntry(const Entry& entry) {
    Registry().DispatchEntry(entry);
}

bool IsLoggingEnabled() {
    return g_enabled.load();
}

void EnableLogging() {
    g_enabled.store(true);
}

void Shutdown() {
    Registry().Shutdown();
    ReleaseThreadTexts();
}

void ResetForTesting() {
    Registry().Reset();
    ReleaseThreadTexts();
}

}  // namespace log
}  // namespace hcy
