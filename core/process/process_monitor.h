// The monitor thread behind Launch: watches one started process until it
// ends, the owner aborts or the time-out passes, and reports the end.
#pragma once

#include <memory>

#include "core/process/process.h"
#include "platform/process_spawn.h"

namespace Valdrex {
namespace Process {
namespace Detail {

enum class WatchKind { Elevated, Task, Application };

// Starts the monitor for `process` (nothing without a result); joins it
// at once when the options ask to wait.
void StartMonitor(const LaunchOptions& options, LaunchResult* result,
                  std::shared_ptr<Platform::ChildProcess> process, WatchKind kind);

}  // namespace Detail
}  // namespace Process
}  // namespace Valdrex
