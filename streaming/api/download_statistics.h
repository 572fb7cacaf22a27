// Download statistics: byte counters, a ring of 51 samples of the bytes
// fetched into storage (at least 101 ms apart) from which the download rate
// is taken, and a callback told of every new sample once 5 s have passed
// since the start (while the throttle is on).
//
// Thread safety: the process-wide record is changed by the fetching threads
// under the storage registry lock (RecordDownloadedBytes) and read without
// one; its fields are atomic words, so a rate read meanwhile is merely
// a sample old.
#pragma once

#include <atomic>
#include <cstdint>

namespace Valdrex {
namespace Streaming {

using DownloadStatisticsCallback = void (*)(uint64_t counter1, uint64_t counter2, uint64_t downloaded,
                                            int32_t bytesPerSecond);

struct DownloadStatistics {
    static constexpr int kSamples = 51;
    struct Sample {
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint32_t> time{0};  // ms of the monotonic clock; 0 = empty
    };

    std::atomic<uint64_t> counter1{0};
    std::atomic<uint64_t> counter2{0};
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint32_t> startTime{0};
    Sample samples[kSamples];
    std::atomic<int32_t> current{0};
    std::atomic<DownloadStatisticsCallback> callback{nullptr};
    std::atomic<bool> enabled{false};

    // Zeroes the counters and the ring; startTime = now.
    void Initialise();
    void ResetRing();
    void SetStartTime();
    // Stores {downloaded, time} in the next slot.
    void PushSample(uint32_t time);
    // Adds bytes and samples when more than 100 ms passed since the newest.
    void Record(uint64_t bytes);
    int32_t Rate() const;
    void Notify();
};

void SetDownloadStatisticsCallback(DownloadStatisticsCallback callback);
void SetDownloadStatisticsThrottle(bool on);
void StartDownloadStatistics();
void StopDownloadStatistics(bool reset);
void AddDownloadStatisticsBytes1(uint64_t bytes);
void AddDownloadStatisticsBytes2(uint64_t bytes);
void RecordDownloadedBytes(uint64_t bytes);
int32_t GetDownloadRate();
// The process-wide record (tests).
DownloadStatistics& GetDownloadStatistics();

}  // namespace Streaming
}  // namespace Valdrex
