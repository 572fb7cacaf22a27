#include "streaming/transport/stall_report.h"

#include <mutex>
#include <utility>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

// Never destroyed: fetching threads may report until the process ends.
std::mutex& ObserverMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

StallObserver& Observer() {
    static auto* observer = new StallObserver;
    return *observer;
}

}  // namespace

void SetStallObserver(StallObserver observer) {
    std::lock_guard<std::mutex> hold(ObserverMutex());
    Observer() = std::move(observer);
}

void ReportStall(const ServerStall& stall) {
    std::lock_guard<std::mutex> hold(ObserverMutex());
    if (Observer()) Observer()(stall);
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
