// What the retries, back-offs and fail-over waits of the network code read
// instead of the real clock: the time, a sleep, random numbers, a scale for
// every wait and request time-out, and the program's quit flag.
//
// The program runs with the real clock, std::rand, scale 1 and the quit
// flag it installs with SetQuitFlag. Tests install a seam so that a
// one-second fail-over or a ten-second time-out takes milliseconds, sleeps
// are recorded rather than slept, and random choices are scripted.
//
// Thread safety: every value is read atomically; install a seam before the
// threads that use it start, and reset it after they end.
#pragma once

#include <atomic>
#include <cstdint>

namespace Valdrex {
namespace RunControl {

struct Seam {
    uint64_t (*nowNs)() = nullptr;        // null: Time::NowNanoseconds
    void (*sleepMs)(uint32_t) = nullptr;  // null: Thread::Sleep
    int (*random)() = nullptr;            // null: std::rand; never negative
    double timeoutScale = 1.0;            // applied by ScaleMs
};

void SetSeamForTesting(const Seam& seam);
void ResetSeamForTesting();

uint64_t NowNs();
// Sleeps through the seam; a real sleep ends early once quit is requested.
void SleepMs(uint32_t milliseconds);
int Random();
// A wait or time-out of `milliseconds` under the seam's scale; never 0 for
// a non-zero input, so a scaled wait still waits.
uint32_t ScaleMs(uint32_t milliseconds);

// The flag that asks every network operation to end (the UI's quit flag);
// null: nobody asks. The flag must outlive its installation.
void SetQuitFlag(const std::atomic<bool>* flag);
bool QuitRequested();

}  // namespace RunControl
}  // namespace Valdrex
