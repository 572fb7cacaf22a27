// Throughput of the core library's MD5 and SHA-1 on 64 MiB, beside the same
// digests from OpenSSL's libcrypto in the same run, with the ratios printed
// at the end (1.0: as fast as libcrypto).
#include "core/hash/md5.h"
#include "core/hash/sha1.h"

#include <benchmark/benchmark.h>

#if defined(HCY_BENCH_HAVE_LIBCRYPTO)
#include <openssl/evp.h>
#endif

#include <cstdint>
#include <cstdio>
#include <map>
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

// Keeps each run's CPU time per iteration so that the ratios (our throughput
// over libcrypto's) can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        const char* const pairs[][2] = {
            {"BM_MD5", "BM_MD5_libcrypto"}, {"BM_SHA1", "BM_SHA1_libcrypto"}, {"BM_SHA1_portable", "BM_SHA1_libcrypto"}};
        for (const auto& pair : pairs) {
            auto ours = times_.find(pair[0]);
            auto theirs = times_.find(pair[1]);
            if (ours != times_.end() && theirs != times_.end() && ours->second > 0) {
                std::printf("%-16s / libcrypto throughput: %.3f\n", pair[0], theirs->second / ours->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
