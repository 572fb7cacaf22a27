// Throughput of the core library's MD5 and SHA-1 on 64 MiB, beside the same
// digests from OpenSSL's libcrypto in the same run, with the ratios printed
// at the end (1.0: as fast as libcrypto). BM_MD5_Lanes digests the 64 MiB
// as 1 MiB blocks, as a checked download's are, on one core: its ratio
// says how many of libcrypto's cores one core stands for.
#include "core/hash/md5.h"
#include "core/hash/md5_lanes.h"
#include "core/hash/sha1.h"

#include "bench/support/busy_load.h"
#include "bench/support/ratio_reporter.h"
#include <benchmark/benchmark.h>

#if defined(HCY_BENCH_HAVE_LIBCRYPTO)
#include <openssl/evp.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSize = 64u << 20;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kSize);
        uint32_t x = 0x12345678u;
        for (uint8_t& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return bytes;
    }();
    return data;
}

void BM_MD5(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    uint8_t digest[16];
    for (auto _ : state) {
        Valdrex::Hash::MD5(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);

// Arg: the lanes allowed (16, 8 or 1, as far as the CPU has them).
void BM_MD5_Lanes(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    constexpr std::size_t kBlock = 1u << 20;
    std::vector<Valdrex::Hash::MD5Value> digests(kSize / kBlock);
    std::vector<Valdrex::Hash::MD5Lane> lanes;
    for (std::size_t i = 0; i < digests.size(); ++i) lanes.push_back({data.data() + i * kBlock, kBlock, digests[i].data()});
    Valdrex::Hash::MD5LimitLanes(static_cast<std::size_t>(state.range(0)));
    state.counters["lanes"] = static_cast<double>(Valdrex::Hash::MD5LaneWidth());
    for (auto _ : state) {
        Valdrex::Hash::MD5Lanes(lanes.data(), lanes.size());
        benchmark::DoNotOptimize(digests.data());
    }
    Valdrex::Hash::MD5LimitLanes(0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_MD5_Lanes)->Arg(16)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond);

// Sixteen messages at a time as a checked download's queue holds them:
// Arg 0 all 1 MiB, Arg 1 one of each sixteen only 100 bytes (a file's last
// block). The lanes should take no longer for the mixed group.
void BM_MD5_LanesMixed(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    constexpr std::size_t kBlock = 1u << 20;
    constexpr std::size_t kGroup = 16;
    std::vector<Valdrex::Hash::MD5Value> digests(kGroup);
    std::vector<Valdrex::Hash::MD5Lane> lanes;
    for (std::size_t i = 0; i < kGroup; ++i)
        lanes.push_back({data.data() + i * kBlock, state.range(0) != 0 && i == kGroup / 2 ? 100 : kBlock, digests[i].data()});
    for (auto _ : state) {
        Valdrex::Hash::MD5Lanes(lanes.data(), lanes.size());
        benchmark::DoNotOptimize(digests.data());
    }
}
BENCHMARK(BM_MD5_LanesMixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SHA1(benchmark::State& state) {
    const std::vector<uint8_t>& data = Data();
    uint8_t digest[20];
    for (auto _ : state) {
        Valdrex::Hash::SHA1(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);

// The portable SHA-1 code, which runs where the CPU has no SHA instructions.
void BM_SHA1_portable(benchmark::State& state) {
    Valdrex::Hash::SHA1ForcePortable(true);
    BM_SHA1(state);
    Valdrex::Hash::SHA1ForcePortable(false);
}
BENCHMARK(BM_SHA1_portable)->Unit(benchmark::kMillisecond);

#if defined(HCY_BENCH_HAVE_LIBCRYPTO)
void RunLibcrypto(benchmark::State& state, const EVP_MD* md) {
    const std::vector<uint8_t>& data = Data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_MD5_libcrypto(benchmark::State& state) { RunLibcrypto(state, EVP_md5()); }
BENCHMARK(BM_MD5_libcrypto)->Unit(benchmark::kMillisecond);

void BM_SHA1_libcrypto(benchmark::State& state) { RunLibcrypto(state, EVP_sha1()); }
BENCHMARK(BM_SHA1_libcrypto)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    Bench::BusyLoad load(&argc, argv);
    // Throughput against libcrypto's: its time over ours.
    return Bench::RunWithRatios(
        argc, argv,
        [](const Bench::RatioReporter& r) {
            r.PrintRatio("BM_MD5           / libcrypto throughput", "BM_MD5_libcrypto", "BM_MD5");
            r.PrintRatio("BM_MD5_Lanes/16  / libcrypto throughput", "BM_MD5_libcrypto", "BM_MD5_Lanes/16");
            r.PrintRatio("BM_MD5_Lanes/8   / libcrypto throughput", "BM_MD5_libcrypto", "BM_MD5_Lanes/8");
            r.PrintRatio("BM_MD5_LanesMixed one short / all equal, time", "BM_MD5_LanesMixed/1", "BM_MD5_LanesMixed/0");
            r.PrintRatio("BM_SHA1          / libcrypto throughput", "BM_SHA1_libcrypto", "BM_SHA1");
            r.PrintRatio("BM_SHA1_portable / libcrypto throughput", "BM_SHA1_libcrypto", "BM_SHA1_portable");
        },
        Bench::RatioReporter::Clock::kCpu);
}
