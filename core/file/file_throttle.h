// The throttle layer: a file layer that slows reads down to a byte rate
// (default 56,888 bytes per second), for trying out slow media. Nothing in
// the program pushes it; it belongs to the library's interface.
#pragma once

#include <cstdint>

#include "core/file/file_stack.h"

namespace Valdrex {
namespace File {

const OperationTable* ThrottleLayerOps();

// Process-wide settings of the layer.
void SetThrottleRate(float bytesPerSecond);
void SetThrottleExtraDelay(int32_t milliseconds);

// Seam for tests: the clock (nanoseconds) and the sleep (milliseconds) the
// layer uses; null restores the real ones. Also clears the debt.
using ThrottleClock = int64_t (*)();
using ThrottleSleep = void (*)(uint32_t milliseconds);
void SetThrottleClockForTesting(ThrottleClock clock, ThrottleSleep sleep);
int64_t GetThrottleDebtForTesting();

}  // namespace File
}  // namespace Valdrex
