#include "core/process/process_monitor.h"

#include <cstdio>

namespace Valdrex {
namespace Process {

namespace {

// How long one look at the process may wait: bounds how late an abort or
// a time-out is seen.
constexpr uint32_t kPollMs = 10;

std::atomic<Detail::MillisecondClock> g_clock{nullptr};

uint64_t MonitorNow() {
    const Detail::MillisecondClock clock = g_clock.load();
    return clock != nullptr ? clock() : Time::NowMilliseconds();
}

struct MonitorRecord {
    std::shared_ptr<Platform::ChildProcess> process;
    Detail::WatchKind kind = Detail::WatchKind::Application;
    void* onExitArgument = nullptr;
    bool wait = false;
    uint32_t timeout = 0;
    ExitCallback onExit = nullptr;
    LaunchResult* result = nullptr;
};

int32_t MonitorMain(void* argument) {
    std::unique_ptr<MonitorRecord> record(static_cast<MonitorRecord*>(argument));
    LaunchResult& result = *record->result;
    Platform::ChildProcess& process = *record->process;
    const bool drainOutput = record->kind == Detail::WatchKind::Elevated && record->wait;
    const uint64_t start = MonitorNow();
    for (;;) {
        if (result.abort.load() != 0) {
            result.error = LAUNCH_ERROR_ABORTED;
            return 0;
        }
        if (record->timeout != 0 && MonitorNow() - start >= record->timeout) {
            result.error = LAUNCH_ERROR_TIMEOUT;
            return 0;
        }
        bool ended;
        if (drainOutput && process.HasOutput()) {
            process.DrainOutput(kPollMs);
            ended = process.WaitForExit(0);
        } else {
            ended = process.WaitForExit(kPollMs);
        }
        if (ended) break;
    }
    // The elevated process is the helper that became the program; a copy
    // that was already running (not our child) has no status for us.
    result.exitCode = process.ExitStatus();
    result.state = LAUNCH_STATE_ENDED;
    if (record->onExit != nullptr) record->onExit(record->onExitArgument);
    return 0;
}

}  // namespace

namespace Detail {

void SetMonitorClock(MillisecondClock clock) { g_clock.store(clock); }

void StartMonitor(const LaunchOptions& options, LaunchResult* result,
                  std::shared_ptr<Platform::ChildProcess> process, WatchKind kind) {
    if (result == nullptr || !process) return;
    auto record = std::make_unique<MonitorRecord>();
    record->process = std::move(process);
    record->kind = kind;
    record->onExitArgument = options.onExitArgument;
    record->wait = options.wait != 0;
    record->timeout = options.timeout;
    record->onExit = options.onExit;
    record->result = result;

    char name[64];
    std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", static_cast<int>(result->pid.load()));
    if (!Thread::Create(MonitorMain, record.get(), &result->monitor, name)) return;
    record.release();  // the thread owns it now
    if (options.wait != 0 && Thread::IsRunning(result->monitor)) Thread::Join(result->monitor);
}

}  // namespace Detail

}  // namespace Process
}  // namespace Valdrex
