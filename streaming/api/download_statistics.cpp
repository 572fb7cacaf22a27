/*
 * Turns byte counts into a rate by way of a ring of timed samples, and reports both to a callback.
 * Recording adds to a running total and, once the newest sample is old enough, stores total and
 * time in the next slot and notifies. The two other counters notify on each addition but add no
 * sample. The rate compares the running totals of two samples, so it needs no sums over the ring.
 */
#include "streaming/api/download_statistics.h"

#include "core/util/run_control.h"

namespace Valdrex {
namespace Streaming {

namespace {

std::atomic<bool> g_throttle{true};

uint32_t NowMs() {
    const auto ms = static_cast<uint32_t>(RunControl::NowNs() / 1000000u);
    return ms == 0 ? 1 : ms;  // 0 marks an empty slot
}

}  // namespace

DownloadStatistics& GetDownloadStatistics() {
    static DownloadStatistics statistics;
    return statistics;
}

void DownloadStatistics::Initialise() {
    counter1 = 0;
    counter2 = 0;
    downloaded = 0;
    ResetRing();
    SetStartTime();
}

void DownloadStatistics::ResetRing() {
    for (Sample& s : samples) {
        s.bytes = 0;
        s.time = 0;
    }
    current = 0;
}

void DownloadStatistics::SetStartTime() { startTime = NowMs(); }

// `current` moves last, so a reader that follows it finds the slot filled. Two calls at once would
// pick the same slot, so callers must take turns.
void DownloadStatistics::PushSample(uint32_t time) {
    const int32_t next = (current.load() + 1) % kSamples;
    samples[next].bytes = downloaded.load();
    samples[next].time = time;
    current = next;
}

void DownloadStatistics::Record(uint64_t bytes) {
    downloaded += bytes;
    const uint32_t now = NowMs();
    const uint32_t newest = samples[current.load()].time.load();
    // An empty ring is sampled at once. The unsigned difference stays right when the 32-bit clock
    // wraps, after about 49 days.
    if (newest == 0 || now - newest > 100) {
        PushSample(now);
        Notify();
    }
}

// The search starts in the slots on either side of the newest sample and skips empty ones. With
// samples in slots 1, 2 and 3, `newer` is 2 and `older` runs on through 50 and 0 to 1.
int32_t DownloadStatistics::Rate() const {
    const int32_t cur = current.load();
    int32_t newer = (cur - 1 + kSamples) % kSamples;
    int32_t older = (cur + 1) % kSamples;
    while (older != newer && samples[older].time.load() == 0) older = (older + 1) % kSamples;
    while (newer != older && samples[newer].time.load() == 0) newer = (newer - 1 + kSamples) % kSamples;
    int64_t bytes = static_cast<int64_t>(samples[newer].bytes.load()) - static_cast<int64_t>(samples[older].bytes.load());
    int64_t time = static_cast<int64_t>(samples[newer].time.load()) - static_cast<int64_t>(samples[older].time.load());
    // With one or two samples both ends meet, so the total so far is taken over the time since the
    // start. Samples in slots 1 and 2 leave both ends at 1, and slot 2 is used.
    if (older == newer) {
        const int32_t after = (newer + 1) % kSamples;
        if (samples[after].time.load() != 0) {
            bytes = static_cast<int64_t>(samples[after].bytes.load());
            time = static_cast<int64_t>(samples[after].time.load()) - static_cast<int64_t>(startTime.load());
        }
    }
    // Two samples on either side of a clock wrap give a negative time, which yields 0 here, as
    // does an empty ring.
    if (bytes <= 0 || time <= 0) return 0;
    // The division comes first, so rates move in steps of 1000: 250000 bytes in 120 ms are 2083
    // per ms, reported as 2083000.
    return static_cast<int32_t>(bytes / time * 1000);
}

void DownloadStatistics::Notify() {
    if (!enabled.load()) return;
    if (g_throttle.load() && NowMs() - startTime.load() < 5000) return;
    // The pointer is loaded once, so clearing the callback between test and call cannot lead to a
    // null call. It runs on the thread that added the bytes.
    if (DownloadStatisticsCallback cb = callback.load()) cb(counter1.load(), counter2.load(), downloaded.load(), Rate());
}

void SetDownloadStatisticsCallback(DownloadStatisticsCallback callback) { GetDownloadStatistics().callback = callback; }
void SetDownloadStatisticsThrottle(bool on) { g_throttle = on; }

void StartDownloadStatistics() {
    DownloadStatistics& s = GetDownloadStatistics();
    s.SetStartTime();
    // Recorded before `enabled` is set, so this opening sample is not reported. Counters and ring
    // are kept from an earlier run unless that was stopped with a reset.
    s.Record(0);
    s.enabled = true;
}

void StopDownloadStatistics(bool reset) {
    DownloadStatistics& s = GetDownloadStatistics();
    s.enabled = false;
    if (reset) s.Initialise();
}

void AddDownloadStatisticsBytes1(uint64_t bytes) {
    GetDownloadStatistics().counter1 += bytes;
    GetDownloadStatistics().Notify();
}

void AddDownloadStatisticsBytes2(uint64_t bytes) {
    GetDownloadStatistics().counter2 += bytes;
    GetDownloadStatistics().Notify();
}

void RecordDownloadedBytes(uint64_t bytes) { GetDownloadStatistics().Record(bytes); }

int32_t GetDownloadRate() { return GetDownloadStatistics().Rate(); }

}  // namespace Streaming
}  // namespace Valdrex
