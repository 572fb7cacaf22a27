// The streamed-package road for a 200 MB package from one local
// content-server stand-in: InitializeStreaming on the manifest URL, the
// package opened through the file stack, its range requested
// (RequestStreamingData, whole or in 8 MiB steps) until it is a complete
// local partial file, ShutdownStreaming. Beside it the `curl` command
// fetches the same remote copy from the same server into a file in the
// same run; "vs_curl" is the road's throughput over curl's (goal: at least
// 0.9). The fail-over case names a dead server first; "vs_single" is its
// time over the single-server road's.
//
// Each road runs in a forked child so that "peak_rss_MiB" is the road's own
// peak memory. The data is made at run time in a temporary folder (one
// digest per MiB) and removed at exit.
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
    double curlBytesPerSecond = 0;
    double singleSeconds = 0;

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

// `curl -s -f -o <file> <url>`; its wall time in seconds.
double RunCurl(const std::string& url, const std::string& out) {
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::filesystem::remove(out);
    return seconds;
}

// The road in this process; 0 on success.
int Road(const std::string& manifestUrl, const std::string& localDir, uint64_t step) {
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
    return local ? 0 : 4;
}

// Runs the road in a child; answers its seconds and peak resident MiB.
double RunRoad(const std::string& manifestUrl, uint64_t step, double* peakMiB) {
    Site& site = TheSite();
    const std::string local = site.root + "/local";
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(Road(manifestUrl, local, step));
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("road failed: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    *peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return seconds;
}

void EnsureCurl() {
    Site& site = TheSite();
    if (site.curlBytesPerSecond != 0) return;
    const std::string url = site.server->BaseUrl() + "data/package.vlq";
    const double s = std::min(RunCurl(url, site.root + "/curl.out"), RunCurl(url, site.root + "/curl.out"));
    site.curlBytesPerSecond = static_cast<double>(std::filesystem::file_size(site.root + "/content/data/package.vlq")) / s;
}

void BM_CurlCommand(benchmark::State& state) {
    Site& site = TheSite();
    const std::string url = site.server->BaseUrl() + "data/package.vlq";
    const double bytes = static_cast<double>(std::filesystem::file_size(site.root + "/content/data/package.vlq"));
    double seconds = 0;
    for (auto _ : state) {
        const double s = RunCurl(url, site.root + "/curl.out");
        seconds += s;
        state.SetIterationTime(s);
    }
    site.curlBytesPerSecond = bytes * static_cast<double>(state.iterations()) / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void RoadBenchmark(benchmark::State& state, bool failover) {
    Site& site = TheSite();
    EnsureCurl();
    const uint64_t step = state.range(0) == 0 ? static_cast<uint64_t>(kDataSize) : static_cast<uint64_t>(state.range(0));
    const std::string url = site.server->BaseUrl() + (failover ? site.failoverManifest : site.manifest);
    double seconds = 0, peak = 0;
    for (auto _ : state) {
        double p = 0;
        const double s = RunRoad(url, step, &p);
        peak = std::max(peak, p);
        seconds += s;
        state.SetIterationTime(s);
    }
    const double perIteration = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(kDataSize * state.iterations());
    // The remote copy carries 32 digest characters per MiB more than the
    // package; curl's rate is over the copy, the road's over the package.
    state.counters["vs_curl"] = static_cast<double>(kDataSize) / perIteration / site.curlBytesPerSecond;
    state.counters["peak_rss_MiB"] = peak;
    if (!failover && state.range(0) == 0) site.singleSeconds = perIteration;
    if (failover && site.singleSeconds > 0) {
        state.counters["vs_single"] = perIteration / site.singleSeconds;
        state.counters["extra_s"] = perIteration - site.singleSeconds;
    }
}

void BM_StreamedPackage(benchmark::State& state) { RoadBenchmark(state, false); }
void BM_StreamedPackageFirstServerDead(benchmark::State& state) { RoadBenchmark(state, true); }

}  // namespace

BENCHMARK(BM_CurlCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument: the request step in bytes; 0 asks for the whole package at once,
// 16384 goes chunk by chunk as the update handler does.
BENCHMARK(BM_StreamedPackage)->Arg(0)->Arg(8 << 20)->Arg(16384)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamedPackageFirstServerDead)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
