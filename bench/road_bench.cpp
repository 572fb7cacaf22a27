// The whole road of an agent package of real size: a generated tree of
// 20,000 files and 300 MB (tools/standins/package_tree.h), packed and
// signed with the vlq tool, served by a local content-server stand-in, and
// brought into place by the update handler as the program does it
// (DownloadAndExtractArchive: streamed with every block's digest checked,
// authenticated, extracted through the staging folder). Beside it, in the
// same run: `curl` of the same remote copy from the same server, `unzip`
// of the same content zipped, and bare zlib inflate of the same sectors
// plus the same writes, each in turn with the road in every iteration.
// The road's time is also given by step (download with the block checks,
// authentication, staging, rename, clean-up). Goals:
//   road / (curl + unzip)              <= 0.8
//   road / (curl + bare inflate+write) <= 1.15, aim <= 1.0
// Everything lives in a temporary folder, removed at exit.
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/update/update_handler.h"
#include "core/thread/thread.h"
#include "platform/settings.h"
#include "tools/standins/content_server.h"
#include "tools/standins/package_key.h"
#include "tools/standins/package_tree.h"
#include "tools/standins/road_packages.h"

#include "bench/support/bare_sectors.h"
#include "bench/support/busy_load.h"
#include "bench/support/median.h"
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSector = 0x4000;  // vlq pack's sector size

Bench::BusyLoad* g_load = nullptr;

int Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

bool WriteDisk(const std::string& path, const uint8_t* data, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(fd, data + done, n - done);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return close(fd) == 0;
}

struct Site {
    std::string root;
    std::vector<Standins::TreeFile> files;
    // Per file its sectors as zlib compresses them ("stored" when that
    // does not shrink them), for the bare inflate.
    std::vector<Bench::Sectors> sectors;
    std::unique_ptr<Standins::ContentServer> server;
    std::string manifestUrl;
    std::string remoteUrl;
    std::string zip;

    Site() {
        char pattern[] = "/tmp/hcy-road-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        root = pattern;
        const std::string tree = root + "/tree";
        files = Standins::WritePackageTree(tree + "/Payload", Standins::TreeSpec());
        uint64_t bytes = 0;
        for (const auto& file : files) bytes += file.size;

        // The archive and the content package, as the road's platform makes them.
        fs::create_directories(root + "/content");
        server = std::make_unique<Standins::ContentServer>(root + "/content");
        Standins::RoadPackages packages(root + "/build", Standins::VlqProgramPath());
        manifestUrl = server->BaseUrl() +
                      packages.Publish(tree, "SetupOSX.vlq", root + "/content", {server->BaseUrl()}, "agent", false);
        remoteUrl = server->BaseUrl() + "data/SetupOSX.vlq";

        zip = root + "/tree.zip";
        if (Run({"zip", "-q", "-r", zip, "Payload"}, tree) != 0)
            throw std::runtime_error("zip failed (install-deps adds zip and unzip)");

        for (const auto& file : files) {
            const std::vector<uint8_t> data = ReadFile(tree + "/Payload/" + file.path);
            sectors.push_back(Bench::PackSectors(data.data(), data.size(), kSector));
        }
        std::printf("package: %zu files, %.1f MB; archive %.1f MB, zip %.1f MB\n", files.size(), bytes / 1e6,
                    fs::file_size(root + "/build/agent.vlq") / 1e6, fs::file_size(zip) / 1e6);
        // The generated tree and the packing leftovers are not needed any more.
        fs::remove_all(tree);
    }
    ~Site() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

std::unique_ptr<Site>& TheSite() {
    static std::unique_ptr<Site> site;
    if (!site) site = std::make_unique<Site>();
    return site;
}

void Fresh(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
}

// The stand-in platform's key authenticates the package.
struct KeySetting {
    KeySetting() {
        const std::string key = Standins::StandinPackageVerificationKey();
        Platform::SetSettingOverride([key](const std::string& name) -> std::optional<std::string> {
            if (name == "PackageVerificationKey") return key;
            return std::nullopt;
        });
    }
    ~KeySetting() { Platform::SetSettingOverride({}); }
};

// Write-back of what the previous side left dirty, so that no side's
// writes wait on another's.
void WriteBack(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// One road: its whole time and the time of each of its steps. The road
// extracts into a fresh folder (through its staging name and one rename),
// as the bare writes and unzip do: every side creates the same folders and
// files, none replaces an earlier tree.
struct RoadTimes {
    double total = 0, download = 0, authentication = 0, staging = 0, rename = 0, cleanup = 0;
};

// What the road's own thread (the update handler's, which downloads and
// then writes the files) did in a step: its CPU time, its time runnable
// but waiting for a core, and how often it slept (each a hand-off it
// waited for); from /proc/thread-self/schedstat and RUSAGE_THREAD.
struct ThreadTimes {
    double cpu = 0, queued = 0, sleeps = 0;

    static ThreadTimes Now() {
        ThreadTimes now;
        if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            unsigned long long run = 0, wait = 0;
            if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) {
                now.cpu = run / 1e9;
                now.queued = wait / 1e9;
            }
            std::fclose(f);
        }
        rusage usage{};
        if (getrusage(RUSAGE_THREAD, &usage) == 0) now.sleeps = static_cast<double>(usage.ru_nvcsw);
        return now;
    }
    ThreadTimes operator-(const ThreadTimes& o) const { return {cpu - o.cpu, queued - o.queued, sleeps - o.sleeps}; }
};

struct PhaseThread {
    ThreadTimes download, staging;
};

RoadTimes RunRoad(Site& site, PhaseThread* thread) {
    const std::string agent = site.root + "/road/Agent";
    Fresh(site.root + "/road");
    fs::create_directories(agent);
    Bootstrapper::LocatorEnvironment environment;
    environment.applicationPath = site.root + "/road/Cardhaven Setup.app";
    environment.sharedDataFolder = site.root + "/road/Shared";
    auto locator = boost::make_shared<Bootstrapper::Locator>(environment);
    Bootstrapper::UpdateHandler handler(nullptr, locator, nullptr);
    // The record is known; nothing asks the patch service.
    handler.QueryPatchService(site.manifestUrl, 1);
    Clock::time_point ends[4];
    ThreadTimes marks[4];
    handler.SetPhaseObserver([&ends, &marks](Bootstrapper::RoadPhase phase) {
        ends[static_cast<int>(phase)] = Clock::now();
        marks[static_cast<int>(phase)] = ThreadTimes::Now();
    });
    WriteBack(site.root);
    const ThreadTimes first = ThreadTimes::Now();
    const Clock::time_point start = Clock::now();
    if (!handler.DownloadAndExtractArchive(site.manifestUrl, agent, agent + "/SetupOSX.vlq", agent,
                                           Bootstrapper::ZONE_EXTRACTAGENT, false))
        throw std::runtime_error("the road did not finish");
    const Clock::time_point end = Clock::now();
    RoadTimes times;
    times.total = Seconds(start, end);
    times.download = Seconds(start, ends[0]);
    times.authentication = Seconds(ends[0], ends[1]);
    times.staging = Seconds(ends[1], ends[2]);
    times.rename = Seconds(ends[2], ends[3]);
    times.cleanup = Seconds(ends[3], end);
    thread->download = marks[0] - first;
    thread->staging = marks[2] - marks[1];
    return times;
}

double RunCurl(Site& site) {
    const std::string out = site.root + "/curl.out";
    std::error_code ignored;
    fs::remove(out, ignored);
    WriteBack(site.root);
    const Clock::time_point start = Clock::now();
    if (Run({"curl", "-s", "-f", "-o", out, site.remoteUrl}) != 0) throw std::runtime_error("curl failed");
    return Seconds(start, Clock::now());
}

double RunUnzip(Site& site) {
    const std::string out = site.root + "/unzip";
    Fresh(out);
    WriteBack(site.root);
    const Clock::time_point start = Clock::now();
    if (Run({"unzip", "-q", "-o", site.zip, "-d", out}) != 0) throw std::runtime_error("unzip failed");
    return Seconds(start, Clock::now());
}

double RunBareInflateAndWrites(Site& site) {
    const std::string out = site.root + "/bare";
    Fresh(out);
    WriteBack(site.root);
    std::vector<uint8_t> buffer;
    const Clock::time_point start = Clock::now();
    for (size_t f = 0; f < site.files.size(); ++f) {
        const Standins::TreeFile& file = site.files[f];
        buffer.resize(static_cast<size_t>(file.size));
        Bench::InflateSectors(site.sectors[f], kSector, &buffer);
        const std::string path = out + "/Payload/" + file.path;
        std::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        if (!WriteDisk(path, buffer.data(), buffer.size())) throw std::runtime_error("write failed");
    }
    return Seconds(start, Clock::now());
}

// Each iteration runs the road and its three rivals in turns (the order
// rotating), so the goal lines are medians of ratios within one
// iteration, which a load that changes between iterations spoils less.
void BM_RoadBesideRivals(benchmark::State& state) {
    Site& site = *TheSite();
    if (g_load) g_load->Begin();
    std::printf("the program sees %d usable cores\n", Valdrex::Thread::GetCpuCount());
    KeySetting key;
    std::vector<double> vsBare, vsUnzip, road, curl, unzip, bare;
    std::vector<double> download, authentication, staging, rename, cleanup;
    std::vector<double> downloadCpu, downloadQueued, downloadSleeps, stagingCpu, stagingQueued, stagingSleeps;
    int64_t iteration = 0;
    for (auto _ : state) {
        RoadTimes r;
        PhaseThread t;
        double c = 0, u = 0, b = 0;
        try {
            for (int turn = 0; turn < 4; ++turn) {
                switch ((turn + iteration) % 4) {
                case 0: r = RunRoad(site, &t); break;
                case 1: c = RunCurl(site); break;
                case 2: u = RunUnzip(site); break;
                default: b = RunBareInflateAndWrites(site); break;
                }
            }
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            return;
        }
        ++iteration;
        state.SetIterationTime(r.total);
        road.push_back(r.total);
        curl.push_back(c);
        unzip.push_back(u);
        bare.push_back(b);
        vsBare.push_back(r.total / (c + b));
        vsUnzip.push_back(r.total / (c + u));
        download.push_back(r.download);
        authentication.push_back(r.authentication);
        staging.push_back(r.staging);
        rename.push_back(r.rename);
        cleanup.push_back(r.cleanup);
        downloadCpu.push_back(t.download.cpu);
        downloadQueued.push_back(t.download.queued);
        downloadSleeps.push_back(t.download.sleeps);
        stagingCpu.push_back(t.staging.cpu);
        stagingQueued.push_back(t.staging.queued);
        stagingSleeps.push_back(t.staging.sleeps);
    }
    state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(site.root + "/build/agent.vlq")) *
                            static_cast<int64_t>(state.iterations()));
    const auto ms = [](const std::vector<double>& v) { return Bench::Median(v) * 1e3; };
    std::printf("medians over %zu iterations, in ms:\n", road.size());
    std::printf("  road %.0f = download %.0f + authentication %.0f + staging %.0f + rename %.0f + clean-up %.0f\n",
                ms(road), ms(download), ms(authentication), ms(staging), ms(rename), ms(cleanup));
    std::printf("  the road's thread: download cpu %.0f, waiting for a core %.0f, %.0f sleeps; "
                "staging cpu %.0f, waiting for a core %.0f, %.0f sleeps\n",
                ms(downloadCpu), ms(downloadQueued), Bench::Median(downloadSleeps), ms(stagingCpu), ms(stagingQueued),
                Bench::Median(stagingSleeps));
    std::printf("  curl %.0f, unzip %.0f, bare inflate and writes %.0f (all into a fresh folder)\n", ms(curl),
                ms(unzip), ms(bare));
    std::printf("road / (curl + unzip): %.3f (goal <= 0.8)\n", Bench::Median(vsUnzip));
    std::printf("road / (curl + bare inflate and writes): %.3f (goal <= 1.15, aim <= 1.0)\n", Bench::Median(vsBare));
    state.counters["vs_curl_bare"] = Bench::Median(vsBare);
    state.counters["vs_curl_unzip"] = Bench::Median(vsUnzip);
}

BENCHMARK(BM_RoadBesideRivals)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// --each "CPUS:LOAD CPUS:LOAD ...": the package is made once, then the
// benchmark runs once per configuration, each in a child process of its own
// (so that the program's thread counts are taken anew), with the server
// stand-in's threads confined to the same cores.
int RunEach(const std::string& configurations) {
    TheSite();
    std::fflush(stdout);
    size_t at = 0;
    while (at < configurations.size()) {
        const size_t end = std::min(configurations.find(' ', at), configurations.size());
        const std::string one = configurations.substr(at, end - at);
        at = end + 1;
        const size_t colon = one.find(':');
        if (one.empty() || colon == std::string::npos) continue;
        const std::string cpus = one.substr(0, colon);
        const int busy = std::atoi(one.c_str() + colon + 1);
        Bench::BusyLoad::ConfineThreads(cpus);
        std::printf("== cpus %s, load %d, load average %s", cpus.c_str(), busy,
                    [] {
                        static char text[64] = "?\n";
                        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                            if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?\n");
                            std::fclose(f);
                        }
                        return text;
                    }());
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            Bench::BusyLoad load(cpus == "all" ? "" : cpus, busy);
            g_load = &load;
            benchmark::RunSpecifiedBenchmarks();
            std::fflush(stdout);
            std::_Exit(0);  // the site belongs to the parent
        }
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
    }
    Bench::BusyLoad::ConfineThreads("all");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string each;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0 && i + 1 < argc) each = argv[++i];
        else argv[out++] = argv[i];
    }
    argc = out;
    // The package is made on the whole machine; --cpus and --load hold
    // for the measurements.
    Bench::BusyLoad load(&argc, argv, true);
    g_load = &load;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!each.empty()) {
        const int status = RunEach(each);
        benchmark::Shutdown();
        TheSite().reset();
        return status;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TheSite().reset();
    return 0;
}
