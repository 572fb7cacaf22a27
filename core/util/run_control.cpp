#include "core/util/run_control.h"

#include "core/thread/thread.h"
#include "core/time/time.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Valdrex {
namespace RunControl {
namespace {

constexpr uint32_t kQuitPollMs = 20;

std::atomic<uint64_t (*)()> g_nowNs{nullptr};
std::atomic<void (*)(uint32_t)> g_sleepMs{nullptr};
std::atomic<int (*)()> g_random{nullptr};
std::atomic<double> g_scale{1.0};
std::atomic<const std::atomic<bool>*> g_quit{nullptr};

}  // namespace

void SetSeamForTesting(const Seam& seam) {
    g_nowNs = seam.nowNs;
    g_sleepMs = seam.sleepMs;
    g_random = seam.random;
    g_scale = seam.timeoutScale > 0 ? seam.timeoutScale : 1.0;
}

void ResetSeamForTesting() { SetSeamForTesting(Seam()); }

uint64_t NowNs() {
    if (auto now = g_nowNs.load()) return now();
    return Time::NowNanoseconds();
}

void SleepMs(uint32_t milliseconds) {
    if (auto sleep = g_sleepMs.load()) {
        sleep(milliseconds);
        return;
    }
    while (milliseconds > 0 && !QuitRequested()) {
        const uint32_t piece = std::min(milliseconds, kQuitPollMs);
        Thread::Sleep(piece);
        milliseconds -= piece;
    }
}

int Random() {
    if (auto random = g_random.load()) return std::abs(random());
    return std::rand();
}

uint32_t ScaleMs(uint32_t milliseconds) {
    if (milliseconds == 0) return 0;
    const double scaled = std::ceil(static_cast<double>(milliseconds) * g_scale.load());
    if (scaled >= 4294967295.0) return UINT32_MAX;
    return std::max<uint32_t>(1, static_cast<uint32_t>(scaled));
}

void SetQuitFlag(const std::atomic<bool>* flag) { g_quit = flag; }

bool QuitRequested() {
    const std::atomic<bool>* flag = g_quit.load();
    return flag && flag->load();
}

}  // namespace RunControl
}  // namespace Valdrex
