// Extraction of about 200 MB of mixed content (text, program-like binaries,
// already-compressed data, many small files) from a VLQ archive onto disk,
// as the bootstrapper extracts (VFileLoadFile, then VFileCreateFile flags 3
// and VFileWriteFile), beside `unzip` of the same content zipped with
// deflate, and beside bare zlib inflate of the same compressed sectors plus
// the same writes, in one run. The content is generated at run time in a
// temporary folder. Goals: faster than unzip; within 1.1x of bare inflate
// plus the writes. Extraction and bare inflate run in turns inside each
// iteration, so the goal ratio is the median of the iterations' own ratios;
// unzip runs as its own benchmark. The closing lines print both ratios, and
// the fastest extraction over the fastest bare run.
// --side=vlq or --side=bare runs one side alone (for a profiler).
#include "archive/api/file_read.h"
#include "archive/compress/vcomp.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"

#include "bench/support/bare_sectors.h"
#include "bench/support/busy_load.h"
#include "bench/support/median.h"
#include "bench/support/ratio_reporter.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSector = 0x4000;

struct Corpus {
    std::string root;
    std::string source;
    std::string archive;
    std::string zip;
    std::vector<std::string> names;  // "/" separated, relative
    // Per file: its size and its sectors as the archive stores them.
    std::vector<std::pair<uint64_t, Bench::Sectors>> sectors;
    bool ready = false;
};

uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return g_state;
}

std::vector<uint8_t> TextBytes(std::size_t n) {
    static const char* kWords[] = {"the ", "archive ", "setup ", "launcher ", "content ", "server ", "stream ",
                                   "chunk ", "manifest ", "player ", "\n", "of ", "and ", "file ", "data "};
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = kWords[Next() % 15];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> BinaryBytes(std::size_t n) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const uint64_t r = Next();
        const uint8_t op[8] = {0x48, 0x89, static_cast<uint8_t>(0xC0 + (r & 7)), 0xE8, static_cast<uint8_t>(r >> 8),
                               static_cast<uint8_t>(r >> 16), 0, 0};
        std::memcpy(out.data() + i, op, std::min<std::size_t>(8, n - i));
    }
    return out;
}

std::vector<uint8_t> NoiseBytes(std::size_t n) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const uint64_t r = Next();
        std::memcpy(out.data() + i, &r, std::min<std::size_t>(8, n - i));
    }
    return out;
}

bool WriteDisk(const std::string& path, const uint8_t* data, std::size_t n) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, data + done, n - done);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return close(fd) == 0;
}

int Run(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Corpus g_corpus;

Corpus& GetCorpus() {
    Corpus& c = g_corpus;
    if (c.ready) {
        return c;
    }
    char pattern[] = "/tmp/extract-bench-XXXXXX";
    c.root = mkdtemp(pattern);
    c.source = c.root + "/src";
    c.archive = c.root + "/data.vlq";
    c.zip = c.root + "/data.zip";
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 40; ++i) files["text/doc" + std::to_string(i) + ".txt"] = TextBytes(1500000);
    for (int i = 0; i < 20; ++i) files["bin/prog" + std::to_string(i)] = BinaryBytes(2500000);
    for (int i = 0; i < 10; ++i) files["media/pack" + std::to_string(i) + ".dat"] = NoiseBytes(4000000);
    for (int i = 0; i < 12000; ++i) {
        files["small/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".cfg"] = TextBytes(1000 + Next() % 6000);
    }
    HVARCHIVE archive = 0;
    Valdrex::Vellio::CreateParams params;
    params.sectorSize = kSector;
    params.wantV3 = 1;
    if (!VFileCreateArchive(c.archive.c_str(), 0, 0, &archive, &params)) {
        std::fprintf(stderr, "extract_bench: cannot create the archive\n");
        std::exit(1);
    }
    for (const auto& [name, data] : files) {
        WriteDisk(c.source + "/" + name, data.data(), data.size());
        HVFILE file = nullptr;
        if (!VFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0x200, &file) ||
            !VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()))) {
            std::fprintf(stderr, "extract_bench: cannot add %s\n", name.c_str());
            std::exit(1);
        }
        VFileCloseFile(file);
        c.names.push_back(name);
        c.sectors.emplace_back(data.size(), Bench::PackSectors(data.data(), data.size(), kSector));
    }
    VFileCloseArchive(archive);
    if (Run({"zip", "-q", "-r", c.zip, "."}, c.source) != 0) {
        std::fprintf(stderr, "extract_bench: zip failed (install-deps adds zip and unzip)\n");
        std::exit(1);
    }
    // The corpus is written back now, not while the first benchmark runs.
    sync();
    std::printf("corpus: %zu files, %.1f MB; archive %.1f MB, zip %.1f MB\n", c.names.size(),
                [&] { uint64_t t = 0; for (auto& s : c.sectors) t += s.first; return t / 1e6; }(),
                fs::file_size(c.archive) / 1e6, fs::file_size(c.zip) / 1e6);
    c.ready = true;
    return c;
}

// Empties `out` and writes back whatever the other side left dirty, so
// that neither side's writes wait on the write-back of the other's.
void ClearOutput(const std::string& out) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);
    sync();
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }


// One extraction through the library into `out`; its wall time in seconds.
double ExtractVlq(const Corpus& c, const std::string& out) {
    ClearOutput(out);
    const auto start = Clock::now();
    HVARCHIVE archive = 0;
    if (!VFileOpenArchive(c.archive.c_str(), 1, 0x800, &archive)) throw std::runtime_error("open failed");
    for (const std::string& name : c.names) {
        void* buffer = nullptr;
        uint32_t size = 0;
        HVFILE file = nullptr;
        if (!VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0) ||
            !VFileCreateFile(0, (out + "/" + name).c_str(), size, 3, &file) ||
            (size > 0 && !VFileWriteFile(file, buffer, size))) {
            throw std::runtime_error("extract failed: " + name);
        }
        VFileCloseFile(file);
        VFileUnloadFile(buffer);
    }
    VFileCloseArchive(archive);
    return Seconds(start);
}

// The same sectors inflated from memory with bare zlib, plus the same
// writes; its wall time in seconds.
double BareInflate(const Corpus& c, const std::string& out) {
    ClearOutput(out);
    const auto start = Clock::now();
    std::vector<uint8_t> buffer;
    for (std::size_t f = 0; f < c.names.size(); ++f) {
        const auto& [size, sectors] = c.sectors[f];
        buffer.resize(size);
        Bench::InflateSectors(sectors, kSector, &buffer);
        if (!WriteDisk(out + "/" + c.names[f], buffer.data(), buffer.size())) throw std::runtime_error("write failed");
    }
    return Seconds(start);
}

// Every paired iteration's extraction time over bare inflate's, over all
// repetitions; main prints their median as the goal line.
std::vector<double> g_vsBare;
// Every iteration's time of each side: the fastest of each, which a busy
// machine can only slow down, give a second view of the same ratio.
std::vector<double> g_vlqTimes, g_bareTimes;

// Each iteration extracts and inflates bare in turns, the order swapping,
// so that the goal ratio's two sides meet the same machine state. The
// benchmark's time is the extraction's.
void BM_ExtractVlq(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    const std::string vlqOut = c.root + "/out-vlq", bareOut = c.root + "/out-bare";
    std::vector<double> ratios;
    bool bareFirst = false;
    try {
        for (auto _ : state) {
            double bare = bareFirst ? BareInflate(c, bareOut) : 0;
            const double vlq = ExtractVlq(c, vlqOut);
            if (!bareFirst) bare = BareInflate(c, bareOut);
            bareFirst = !bareFirst;
            state.SetIterationTime(vlq);
            ratios.push_back(vlq / bare);
            g_vsBare.push_back(vlq / bare);
            g_vlqTimes.push_back(vlq);
            g_bareTimes.push_back(bare);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["vs_bare"] = Bench::Median(ratios);
}

void BM_Unzip(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    const std::string out = c.root + "/out-zip";
    for (auto _ : state) {
        ClearOutput(out);
        const auto start = Clock::now();
        if (Run({"unzip", "-q", "-o", c.zip, "-d", out}, "") != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
}

// One side alone, for profiling it (--side=vlq or --side=bare).
void BM_OneSide(benchmark::State& state, bool vlq) {
    const Corpus& c = GetCorpus();
    try {
        for (auto _ : state) state.SetIterationTime(vlq ? ExtractVlq(c, c.root + "/out-vlq") : BareInflate(c, c.root + "/out-bare"));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Bench::BusyLoad load(&argc, argv);
    std::string side;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--side=", 7) == 0) {
            side = argv[i] + 7;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (side.empty()) {
        benchmark::RegisterBenchmark("BM_ExtractVlq", BM_ExtractVlq)
            ->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();
        benchmark::RegisterBenchmark("BM_Unzip", BM_Unzip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
    } else if (side == "vlq" || side == "bare") {
        benchmark::RegisterBenchmark(side == "vlq" ? "BM_ExtractVlqAlone" : "BM_BareInflateAlone", BM_OneSide,
                                     side == "vlq")
            ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
    } else {
        std::fprintf(stderr, "extract_bench: --side takes vlq or bare\n");
        return 2;
    }
    int count = static_cast<int>(args.size());
    const int status = Bench::RunWithRatios(count, args.data(), [](const Bench::RatioReporter& r) {
        r.PrintRatio("vlq extract / unzip", "BM_ExtractVlq", "BM_Unzip", " (goal < 1)");
        if (!g_vsBare.empty())
            std::printf("vlq extract / bare inflate + writes: %.3f (goal <= 1.1; median of %zu paired iterations)\n",
                        Bench::Median(g_vsBare), g_vsBare.size());
        if (!g_vlqTimes.empty())
            std::printf("vlq extract / bare inflate + writes, fastest run of each: %.3f (%.0f ms / %.0f ms)\n",
                        *std::min_element(g_vlqTimes.begin(), g_vlqTimes.end()) /
                            *std::min_element(g_bareTimes.begin(), g_bareTimes.end()),
                        *std::min_element(g_vlqTimes.begin(), g_vlqTimes.end()) * 1e3,
                        *std::min_element(g_bareTimes.begin(), g_bareTimes.end()) * 1e3);
    });
    std::error_code ec;
    if (!g_corpus.root.empty()) fs::remove_all(g_corpus.root, ec);
    return status;
}
