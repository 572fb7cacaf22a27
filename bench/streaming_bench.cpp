// Ranged fetch of a 200 MB file from one local content-server stand-in
// through the streaming transport, beside the `curl` command fetching the
// same file from the same server in the same iteration. Each transport
// benchmark reports "vs_curl": its throughput over curl's, the median of
// its iterations (goal: at least 0.9).
//
// The file is made at run time in a temporary folder (the remote copy with
// one digest per MiB, so the checked variant reads the same bytes) and
// removed at exit.
#include "bench/support/median.h"
#include "bench/support/run_benchmarks.h"
#include "core/url/server_list.h"
#include "streaming/manifest/manifest_items.h"
#include "streaming/transport/transport.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace T = Valdrex::Streaming::Transport;
using Clock = std::chrono::steady_clock;

constexpr int64_t kDataSize = 200LL * 1000 * 1000;
constexpr int32_t kBlock = 1 << 20;

struct Site {
    std::string root;
    std::unique_ptr<Standins::ContentServer> server;
    Valdrex::URL::ServerList* list = nullptr;
    int64_t streamSize = 0;

    Site() {
        char pattern[] = "/tmp/hcy-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        root = pattern;
        std::string data(static_cast<size_t>(kDataSize), '\0');
        uint32_t x = 0x9e3779b9u;
        for (char& c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        Standins::WriteRemoteCopy(root + "/data", "big.bin", data, kBlock, 0);
        streamSize = static_cast<int64_t>(std::filesystem::file_size(root + "/data/big.bin"));
        ::sync();  // the copy's write-back is not to run under the measurements
        server = std::make_unique<Standins::ContentServer>(root);
        list = new Valdrex::URL::ServerList;
        list->AddRef();
        list->AddServer(server->BaseUrl());
    }
    ~Site() {
        list->Release();
        server.reset();
        std::filesystem::remove_all(root);
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

// CPU seconds used so far by this process (the server stand-in's threads
// too) and by its waited-for children.
double CpuSeconds() {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// One run of `curl -s -o /dev/null <url>`; its wall time in seconds.
double RunCurl(const std::string& url) {
    const char* argv[] = {"curl", "-s", "-f", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fetches the whole stream in ranges of `rangeSize`; with `checked`, as a
// file with one digest per MiB (the data bytes only).
void FetchAll(Site& site, uint32_t rangeSize, bool checked, std::vector<char>* buffer) {
    Valdrex::Streaming::Manifests::TransportItem transport("bench");
    transport.md5size = kBlock;
    T::TransportRequest request;
    request.transport = checked ? &transport : nullptr;
    request.remotePath = "data/big.bin";
    request.url = site.server->BaseUrl() + request.remotePath;
    request.maxretry = 1;
    request.SetServers(site.list);
    const int64_t size = checked ? kDataSize : site.streamSize;
    buffer->resize(rangeSize);
    for (int64_t at = 0; at < size; at += rangeSize) {
        const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(rangeSize, size - at));
        if (!T::DownloadRangeBySource(request, buffer->data(), size, at, count))
            throw std::runtime_error("range fetch failed");
    }
}

void BM_CurlCommand(benchmark::State& state) {
    Site& site = TheSite();
    for (auto _ : state) {
        const double s = RunCurl(site.server->BaseUrl() + "data/big.bin");
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(site.streamSize * state.iterations());
}


// Each iteration runs curl beside the fetch, the order swapping, so that a
// ratio's two sides meet the same machine state; "vs_curl" is the median of
// the iterations' ratios.
void BM_TransportRanges(benchmark::State& state, bool checked) {
    Site& site = TheSite();
    const std::string url = site.server->BaseUrl() + "data/big.bin";
    const double bytes = static_cast<double>(checked ? kDataSize : site.streamSize);
    std::vector<char> buffer;
    std::vector<double> ratios, cpuRatios;
    bool curlFirst = false;
    for (auto _ : state) {
        double curl = 0, curlCpu = 0;
        auto runCurl = [&] {
            const double before = CpuSeconds();
            curl = RunCurl(url);
            curlCpu = CpuSeconds() - before;
        };
        if (curlFirst) runCurl();
        const double before = CpuSeconds();
        const auto start = Clock::now();
        FetchAll(site, static_cast<uint32_t>(state.range(0)), checked, &buffer);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - before;
        if (!curlFirst) runCurl();
        curlFirst = !curlFirst;
        state.SetIterationTime(s);
        const double perByte = static_cast<double>(site.streamSize) / bytes;
        ratios.push_back((bytes / s) / (static_cast<double>(site.streamSize) / curl));
        cpuRatios.push_back(cpu * perByte / curlCpu);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["vs_curl"] = Bench::Median(ratios);
    // CPU time per byte over curl's (both with the server stand-in's): what
    // decides the speed on a machine whose cores are busy with other work.
    state.counters["cpu_vs_curl"] = Bench::Median(cpuRatios);
}

void BM_TransportPlain(benchmark::State& state) { BM_TransportRanges(state, false); }
void BM_TransportChecked(benchmark::State& state) { BM_TransportRanges(state, true); }

}  // namespace

BENCHMARK(BM_CurlCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TransportPlain)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransportChecked)->Arg(4 << 20)->Arg(16 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
int main(int argc, char** argv) { return Bench::RunBenchmarks(argc, argv); }
