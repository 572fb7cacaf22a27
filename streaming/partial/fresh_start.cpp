#include "streaming/partial/fresh_start.h"

#include <mutex>
#include <utility>

namespace Valdrex {
namespace Storage {
namespace {

// Never destroyed: a partial file may be opened until the process ends.
std::mutex& ObserverMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

FreshStartObserver& Observer() {
    static auto* observer = new FreshStartObserver;
    return *observer;
}

}  // namespace

void SetFreshStartObserver(FreshStartObserver observer) {
    std::lock_guard<std::mutex> hold(ObserverMutex());
    Observer() = std::move(observer);
}

void ReportFreshStart(const FreshStart& start) {
    std::lock_guard<std::mutex> hold(ObserverMutex());
    if (Observer()) Observer()(start);
}

}  // namespace Storage
}  // namespace Valdrex
