// What a small change costs an archive in write-cache backup: one 100-byte
// file added to a 200 MB archive whose first file an earlier session
// deleted (room freed near the start), signed (a signature block behind the
// archive's end) and unsigned. Each iteration opens the archive for
// writing, adds the file, notes the backup's size, discards the session and
// opens the archive again, which writes the backup back. There is no
// outside rival for this: the counters give the backup's bytes against the
// change's, and main prints that ratio for both and the signed archive's
// time against the unsigned one's.
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"

#include "bench/support/ratio_reporter.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWrite = 0x810;
constexpr uint32_t kChangeBytes = 100;
constexpr std::size_t kEarlyBytes = 1 << 20;
constexpr std::size_t kBulkBytes = 10'000'000;
constexpr int kBulkFiles = 20;
// A stand-in for a signature: a session looks only for the block's tag.
constexpr std::size_t kSignatureBlockBytes = 4 + 256;

std::string BenchPath(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

bool Add(HVARCHIVE archive, const char* name, const std::vector<uint8_t>& data, std::size_t size) {
    HVFILE file = nullptr;
    if (!VFileCreateFile(archive, name, static_cast<uint32_t>(size), 0, &file)) return false;
    const bool written = VFileWriteFile(file, data.data(), static_cast<uint32_t>(size));
    return VFileCloseFile(file) && written;
}

// The archive at `path`: an early file deleted by a second session, then
// 200 MB of files; with `sign`, a signature block behind its end.
bool MakeArchive(const std::string& path, bool sign) {
    std::vector<uint8_t> data(kBulkBytes);
    uint32_t x = 11;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    ::unlink(path.c_str());
    HVARCHIVE archive = 0;
    if (!VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr) || !Add(archive, "early.bin", data, kEarlyBytes)) {
        return false;
    }
    for (int i = 0; i < kBulkFiles; ++i) {
        if (!Add(archive, ("bulk" + std::to_string(i) + ".bin").c_str(), data, kBulkBytes)) return false;
    }
    if (!VFileCloseArchive(archive) || !VFileOpenArchive(path.c_str(), 0, kWrite, &archive) ||
        VFileDeleteFile(archive, "early.bin", 0) != 1 || !VFileCloseArchive(archive)) {
        return false;
    }
    if (!sign) return true;
    std::vector<uint8_t> block(kSignatureBlockBytes, 0x5A);
    block[0] = 'N', block[1] = 'G', block[2] = 'I', block[3] = 'S';
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const bool ok = fd >= 0 && ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    return fd >= 0 && ::close(fd) == 0 && ok;
}

void ChangeOneSmallFile(benchmark::State& state, bool sign) {
    const std::string path = BenchPath(sign ? "backup-signed" : "backup-unsigned") + ".vlq";
    const std::string backup = path + ".writeCacheBackup";
    if (!MakeArchive(path, sign)) {
        state.SkipWithError(("making the archive failed, error " + std::to_string(VFileGetLastError())).c_str());
        return;
    }
    const std::vector<uint8_t> change(kChangeBytes, 0x42);
    double backupBytes = 0;
    for (auto _ : state) {
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(path.c_str(), 0, kWrite, &archive) || !Add(archive, "small.txt", change, kChangeBytes)) {
            state.SkipWithError(("the change failed, error " + std::to_string(VFileGetLastError())).c_str());
            break;
        }
        struct stat st {};
        backupBytes = ::stat(backup.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
        // Rolled back at the next opening, so every iteration meets the
        // same archive.
        VFileDiscardArchive(archive);
        if (!VFileOpenArchive(path.c_str(), 0, 0x800, &archive) || !VFileCloseArchive(archive)) {
            state.SkipWithError("the rollback failed");
            break;
        }
    }
    state.counters["backup_bytes"] = backupBytes;
    state.counters["changed_bytes"] = kChangeBytes;
    state.counters["backup_per_changed"] = backupBytes / kChangeBytes;
    ::unlink(path.c_str());
    ::unlink(backup.c_str());
}

void BM_SmallChangeSignedEarlyGap(benchmark::State& state) { ChangeOneSmallFile(state, true); }
void BM_SmallChangeUnsignedEarlyGap(benchmark::State& state) { ChangeOneSmallFile(state, false); }

BENCHMARK(BM_SmallChangeSignedEarlyGap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallChangeUnsignedEarlyGap)->Unit(benchmark::kMillisecond);

// The counters of the last run of each benchmark, for the ratio lines.
class BackupReporter : public Bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("backup_per_changed");
            if (it != run.counters.end()) m_perChanged[run.run_name.str()] = it->second.value;
        }
        RatioReporter::ReportRuns(runs);
    }
    void Print() const {
        for (const auto& [name, ratio] : m_perChanged) {
            std::printf("%s: backup bytes / changed bytes: %.1f\n", name.c_str(), ratio);
        }
        PrintRatio("signed / unsigned time, early gap", "BM_SmallChangeSignedEarlyGap",
                   "BM_SmallChangeUnsignedEarlyGap");
    }

private:
    std::map<std::string, double> m_perChanged;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BackupReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print();
    benchmark::Shutdown();
    return 0;
}
