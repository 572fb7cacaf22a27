// The process's list of log sinks, the lock that serialises every dispatch,
// and the switch that file logging turns on.
#pragma once

#include <vector>

#include "log/entry.h"
#include "log/log_mutex.h"
#include "log/sink.h"

namespace hcy {
namespace log {

class SinkRegistry {
public:
    SinkRegistry();
    SinkRegistry(const SinkRegistry&) = delete;
    SinkRegistry& operator=(const SinkRegistry&) = delete;

    // Calls the sink's Start, then registers it (once) and takes ownership.
    void AddSink(Sink* sink);
    // Stops and unregisters the sink; the caller owns it again.
    void RemoveSink(Sink* sink);
    // Hands the entry to every sink in registration order. An exception of
    // a sink leaves the lock released and propagates.
    void DispatchEntry(const Entry& entry);
    // When logging is enabled: clears the switch, then stops and deletes
    // every sink under the lock. Does nothing otherwise.
    void Shutdown();
    // Stops and deletes every sink and clears the switch, enabled or not.
    void Reset();

private:
    void StopAndDeleteAll();

    std::vector<Sink*> sinks_;
    std::unique_ptr<Mutex> mutex_;
};

// The process's registry. It is made on first use and never destroyed, so
// a statement on a thread that outlives `main` (or that runs during
// Shutdown) always finds it intact.
SinkRegistry& Registry();

// DispatchEntry on the process's registry.
void DispatchEntry(const Entry& entry);

// Whether file logging is on (set by InitializeFileLogging).
bool IsLoggingEnabled();
void EnableLogging();

// Shuts the registry down and forgets the calling thread's texts; called
// once when the program tears down. Later statements reach no sink.
void Shutdown();

// For tests: back to the state at load, whether logging was enabled or not
// (every sink stopped and deleted, switch off, the calling thread's texts
// forgotten).
void ResetForTesting();

}  // namespace log
}  // namespace hcy
