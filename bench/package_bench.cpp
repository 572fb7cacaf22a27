// The streamed-package road for a 200 MB package from one local
// content-server stand-in: InitializeStreaming on the manifest URL, the
// package opened through the file stack, its range requested
// (RequestStreamingData, whole, in 8 MiB steps or in 16 KiB steps) until it
// is a complete local partial file, ShutdownStreaming. Beside it the `curl`
// command fetches the same remote copy from the same server into a file.
//
// A road's iteration runs its rivals in the same iteration, in turns
// (the order swaps from one iteration to the next), so that both sides of
// a ratio meet the same machine state; each counter is the median of the
// iterations' ratios:
// - "vs_curl": the road's throughput over curl's (goal: at least 0.9; 0.85
//   for 16 KiB steps).
// - the fail-over road names a dead server first and runs beside the
//   single-server road (whole package): "vs_single" is its time over the
//   single road's (goal: at most 1.05), "extra_s" the difference.
//
// Each road runs in a child process of its own (this program started again
// with "--road"), so that "peak_rss_MiB" is the road's own peak memory
// (the largest of the iteration's roads), not grown by the server's
// request log. The data is made at run time in a temporary folder (one
// digest per MiB) and removed at exit.
#include "bench/support/median.h"
#include "bench/support/run_benchmarks.h"
#include "core/file/file_api.h"
#include "streaming/api/streaming_api.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
using Clock = std::chrono::steady_clock;

constexpr int64_t kDataSize = 200LL * 1000 * 1000;

struct Site {
    std::string root;
    std::unique_ptr<Standins::ContentServer> server;
    std::string manifest;          // one live server
    std::string failoverManifest;  // a dead server, then the live one

    Site() {
        char pattern[] = "/tmp/hcy-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        root = pattern;
        std::filesystem::create_directories(root + "/files");
        std::filesystem::create_directories(root + "/content");
        std::filesystem::create_directories(root + "/local");
        {
            std::string data(static_cast<size_t>(kDataSize), '\0');
            uint32_t x = 0x9e3779b9u;
            for (char& c : data) {
                x = x * 1664525u + 1013904223u;
                c = static_cast<char>(x >> 24);
            }
            std::ofstream(root + "/files/package.vlq", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        server = std::make_unique<Standins::ContentServer>(root + "/content");
        Standins::PackageOptions options;
        options.md5size = 1 << 20;
        manifest = Standins::WritePackage(root + "/files", root + "/content", {server->BaseUrl()}, options);
        options.stem = "failover";
        failoverManifest = Standins::WritePackage(root + "/files", root + "/content",
                                                  {Standins::RefusedServerUrl(), server->BaseUrl()}, options);
        ::sync();  // the data's write-back is not to run under the measurements
    }
    ~Site() {
        server.reset();
        std::filesystem::remove_all(root);
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

// A child's CPU seconds (user and system) from its rusage.
double CpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `curl -s -f -o <file> <url>`; its wall time in seconds, its CPU seconds
// in `cpu`.
double RunCurl(const std::string& url, const std::string& out, double* cpu = nullptr) {
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (cpu) *cpu = CpuSeconds(usage);
    std::filesystem::remove(out);
    return seconds;
}

// This process's peak resident KiB (of its own memory since it started
// the program: the rusage of a child spawned by a large parent would
// count the parent's).
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmHWM:\t") == 0) return std::stol(line.substr(7));
    return 0;
}

// The road in this process; 0 on success. Its peak resident KiB is written
// into `peakFile`.
int Road(const std::string& manifestUrl, const std::string& localDir, uint64_t step, const std::string& peakFile) {
    if (!S::InitializeStreaming(manifestUrl.c_str(), localDir.c_str(), nullptr, nullptr)) return 1;
    F::FileHandle* handle = nullptr;
    const std::string path = localDir + "/package.vlq";
    if (!F::Open(path.c_str(), F::OPEN_READ, &handle)) return 2;
    const uint64_t size = static_cast<uint64_t>(kDataSize);
    for (uint64_t at = 0; at < size; at += step) {
        const uint64_t length = std::min(step, size - at);
        if (S::IsFileRangeLocal(handle, at, length) == 1) continue;
        if (!S::RequestStreamingData(handle, at, length, nullptr, 0)) return 3;
    }
    const bool local = S::IsFileRangeLocal(handle, 0, size) == 1;
    F::Close(handle);
    S::ShutdownStreaming();
    std::ofstream(peakFile) << PeakKiB();
    return local ? 0 : 4;
}

// Runs the road in a child; answers its seconds, peak resident MiB and
// CPU seconds.
double RunRoad(const std::string& manifestUrl, uint64_t step, double* peakMiB, double* cpu = nullptr) {
    Site& site = TheSite();
    const std::string local = site.root + "/local";
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    const std::string stepText = std::to_string(step);
    const std::string peakFile = site.root + "/road.peak";
    const char* argv[] = {"package_bench", "--road", manifestUrl.c_str(), local.c_str(), stepText.c_str(),
                          peakFile.c_str(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start the road");
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (cpu) *cpu = CpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("road failed: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    long peakKiB = 0;
    std::ifstream(peakFile) >> peakKiB;
    *peakMiB = static_cast<double>(peakKiB) / 1024.0;
    return seconds;
}


void BM_CurlCommand(benchmark::State& state) {
    Site& site = TheSite();
    const std::string url = site.server->BaseUrl() + "data/package.vlq";
    const double bytes = static_cast<double>(std::filesystem::file_size(site.root + "/content/data/package.vlq"));
    for (auto _ : state) state.SetIterationTime(RunCurl(url, site.root + "/curl.out"));
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// One iteration's roads, timed in turns: the first named runs first in
// even iterations and last in odd ones.
struct Turns {
    double curl = 0, road = 0, single = 0, peak = 0, curlCpu = 0, roadCpu = 0;
};

Turns RunTurns(int64_t iteration, uint64_t step, bool failover) {
    Site& site = TheSite();
    const std::string curlUrl = site.server->BaseUrl() + "data/package.vlq";
    const std::string url = site.server->BaseUrl() + (failover ? site.failoverManifest : site.manifest);
    const std::string singleUrl = site.server->BaseUrl() + site.manifest;
    Turns turns;
    std::vector<int> order = {0, 1};
    if (failover) order.push_back(2);
    if (iteration % 2) std::reverse(order.begin(), order.end());
    for (int which : order) {
        double peak = 0;
        switch (which) {
        case 0: turns.curl = RunCurl(curlUrl, site.root + "/curl.out", &turns.curlCpu); break;
        case 1: turns.road = RunRoad(url, step, &peak, &turns.roadCpu); break;
        default: turns.single = RunRoad(singleUrl, static_cast<uint64_t>(kDataSize), &peak); break;
        }
        turns.peak = std::max(turns.peak, peak);
    }
    return turns;
}

void RoadBenchmark(benchmark::State& state, bool failover) {
    Site& site = TheSite();
    const uint64_t step = state.range(0) == 0 ? static_cast<uint64_t>(kDataSize) : static_cast<uint64_t>(state.range(0));
    // The remote copy carries 32 digest characters per MiB more than the
    // package; curl's rate is over the copy, the road's over the package.
    const double copyBytes = static_cast<double>(std::filesystem::file_size(site.root + "/content/data/package.vlq"));
    std::vector<double> vsCurl, cpuVsCurl, vsSingle, extra;
    double peak = 0;
    int64_t iteration = 0;
    for (auto _ : state) {
        const Turns turns = RunTurns(iteration++, step, failover);
        state.SetIterationTime(turns.road);
        peak = std::max(peak, turns.peak);
        vsCurl.push_back(static_cast<double>(kDataSize) / turns.road / (copyBytes / turns.curl));
        cpuVsCurl.push_back(turns.roadCpu / static_cast<double>(kDataSize) / (turns.curlCpu / copyBytes));
        if (failover) {
            vsSingle.push_back(turns.road / turns.single);
            extra.push_back(turns.road - turns.single);
        }
    }
    state.SetBytesProcessed(kDataSize * state.iterations());
    state.counters["vs_curl"] = Bench::Median(vsCurl);
    // The road's CPU time per byte over curl's (the clients alone, without
    // the server stand-in): what a busy machine's cores must spare for it.
    state.counters["cpu_vs_curl"] = Bench::Median(cpuVsCurl);
    state.counters["peak_rss_MiB"] = peak;
    if (failover) {
        state.counters["vs_single"] = Bench::Median(vsSingle);
        state.counters["extra_s"] = Bench::Median(extra);
    }
}

void BM_StreamedPackage(benchmark::State& state) { RoadBenchmark(state, false); }
void BM_StreamedPackageFirstServerDead(benchmark::State& state) { RoadBenchmark(state, true); }

}  // namespace

BENCHMARK(BM_CurlCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument: the request step in bytes; 0 asks for the whole package at once,
// 16384 goes chunk by chunk as the update handler does.
BENCHMARK(BM_StreamedPackage)->Arg(0)->Arg(8 << 20)->Arg(16384)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The fail-over road's effect is small beside the noise (single roads of
// one run spread by 15 % and more): the median of many pairs.
BENCHMARK(BM_StreamedPackageFirstServerDead)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

int main(int argc, char** argv) {
    // A road's child: "--road <manifest URL> <local folder> <step> <peak file>".
    if (argc == 6 && std::string(argv[1]) == "--road") return Road(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
    return Bench::RunBenchmarks(argc, argv);
}
