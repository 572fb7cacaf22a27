// The archive library's verification layers against their rivals on the
// same bytes: the checksum layer storing CRC-32 and MD5 of a file written
// through a memory file, beside the bare zlib crc32 and core MD5 calls; and
// 8 MiB written in unaligned 100,000-byte pieces through the aligned-unit
// stack (IOAlignUnit over ReadBackVerifyLayer), beside the same pieces
// written to a plain file; and a file of an archive with 64 KiB MD5 chunks
// written in one-byte pieces, beside the same pieces written to a plain
// file with each chunk hashed once.
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/write/file_create.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/hash/md5.h"

#include "bench/support/ratio_reporter.h"
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
namespace File = Valdrex::File;

constexpr std::size_t kFileBytes = 8 << 20;
// Not a divisor of the file size: 83 full pieces cover 8,300,000 bytes and the 84th holds the
// remaining 88,608.
constexpr uint32_t kPiece = 100000;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kFileBytes);
        uint32_t x = 7;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23, as the low bits of this generator repeat quickly.
            b = static_cast<uint8_t>(x >> 16);
        }
        return d;
    }();
    return data;
}

// Wraps one write at an absolute offset into a request and sends it through the stack set on the
// file. The request lives only for this call. The cast is there because the request's buffer field
// is not const, being shared by the request codes.
bool Write(ArchiveFile* f, int64_t offset, const uint8_t* bytes, uint32_t length) {
    IORequest r;
    r.code = IO_WRITE;
    r.offset = offset;
    r.buffer = const_cast<uint8_t*>(bytes);
    r.length = length;
    return InvokeIO(f, &r);
}

void WritePieces(ArchiveFile* f) {
    const auto& d = Data();
    for (std::size_t at = 0; at < d.size(); at += kPiece) {
        // The smaller of the two lengths keeps the last piece from reading past the end of the
        // data.
        const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(kPiece, d.size() - at));
        Write(f, static_cast<int64_t>(at), d.data() + at, n);
    }
}

// No archive is created on disk: a bare archive object with one block table row gives the checksum
// layer its place to store results, and the memory layer takes the file's bytes.
void BM_ChecksumLayer(benchmark::State& state) {
    VellioArchive* archive = NewArchiveObject(0);
    // Row 0 has to exist before the loop, which reads its CRC below.
    archive->blockTable.resize(1);
    const HVARCHIVE handle = RegisterArchive(archive);
    for (auto _ : state) {
        // Both the file and the open request point to this entry, so it must outlive the release
        // at the end of the iteration.
        BlockEntry entry;
        entry.fileSize = kFileBytes;
        ArchiveFile* f = CreateArchiveFile("bench.bin", archive, &entry, FILE_OPEN_WRITE);
        // The stack has to be set before the first request, because opening is itself a request
        // that passes through it.
        f->stack = GetIOStack(IO_STACK_MEMORY | IO_STACK_CHECKSUM);
        IORequest open;
        open.code = IO_OPEN;
        open.blockEntry = &entry;
        open.openFlags = FILE_OPEN_WRITE;
        InvokeIO(f, &open);
        // Taken only once the file is open, and paired with the release that ends the iteration.
        AddRefArchiveFile(f);
        WritePieces(f);
        benchmark::DoNotOptimize(archive->blockTable[0].crc32);
        ReleaseArchiveFile(f);
    }
    // Closed by handle after the loop, since the files of all iterations refer to this archive.
    VFileCloseArchive(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Does the same work per piece without the layers: one copy, one CRC step and one MD5 step for
// each of the 84 pieces.
void BM_Bare_checksums(benchmark::State& state) {
    const auto& d = Data();
    std::vector<uint8_t> copy(d.size());
    for (auto _ : state) {
        // Zero is zlib's starting value. Each call continues from the previous result, so the
        // pieces give the same CRC as one pass over the whole file.
        uLong crc = 0;
        Valdrex::Hash::MD5Context md5;
        Valdrex::Hash::MD5Init(&md5);
        for (std::size_t at = 0; at < d.size(); at += kPiece) {
            const std::size_t n = std::min<std::size_t>(kPiece, d.size() - at);
            std::memcpy(copy.data() + at, d.data() + at, n);  // the memory file's copy
            crc = crc32(crc, d.data() + at, static_cast<uInt>(n));
            Valdrex::Hash::MD5Update(&md5, d.data() + at, n);
        }
        uint8_t digest[16];
        Valdrex::Hash::MD5Final(&md5, digest);
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
// /tmp. The process id keeps runs side by side apart: "plain" in process 4242 becomes
// /tmp/plain-4242.
std::string BenchPath(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

// Both sides of the aligned-unit ratio run through this function and differ only in stack flags
// and file name, so the ratio shows the cost of the extra layers.
void WriteThrough(benchmark::State& state, uint32_t stackFlags, const char* name) {
    const std::string path = BenchPath(name);
    for (auto _ : state) {
        ArchiveFile* f = CreateArchiveFile(path.c_str(), nullptr, nullptr, 0);
        f->stack = GetIOStack(stackFlags);
        IORequest open;
        open.code = IO_OPEN;
        open.name = path.c_str();
        open.openFlags = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS;
        if (!InvokeIO(f, &open)) {
            state.SkipWithError("open failed");
            // No reference has been taken yet, so the file is destroyed directly instead of
            // released. The break, unlike a return, still reaches the unlink below.
            DestroyUnopenedArchiveFile(f);
            break;
        }
        AddRefArchiveFile(f);
        WritePieces(f);
        // Inside the timed loop, so the work done on closing the file counts for both stacks.
        ReleaseArchiveFile(f);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_AlignedUnits(benchmark::State& state) {
    // The plain flag is shared with the rival; the other three flags are what the ratio measures.
    WriteThrough(state, IO_STACK_PLAIN | IO_STACK_EMPTY | IO_STACK_ALIGN | IO_STACK_READ_BACK, "aligned");
}
void BM_Bare_plain(benchmark::State& state) { WriteThrough(state, IO_STACK_PLAIN, "plain"); }

// 200,000 bytes in one-byte pieces, 64 KiB chunks.
constexpr uint32_t kPieceFileBytes = 200000;
// 200,000 bytes make three full chunks, 196,608 bytes, and a last one of 3,392, so a partial chunk
// is covered as well.
constexpr uint32_t kChunk = 65536;

// Each iteration builds a whole archive, so creating and closing it are part of the time, along
// with 200,000 separate write calls.
void BM_ChunkMD5Pieces(benchmark::State& state) {
    const std::string path = BenchPath("chunked") + ".vlq";
    const auto& d = Data();
    for (auto _ : state) {
        ::unlink(path.c_str());
        CreateParams params;
        params.wantV3 = 1;
        params.chunkSize = static_cast<int32_t>(kChunk);
        HVARCHIVE archive = 0;
        HVFILE file = nullptr;
        if (!VFileCreateArchive(path.c_str(), 0, 0, &archive, &params) ||
            !VFileCreateFile(archive, "pieces.bin", kPieceFileBytes, 0, &file)) {
            state.SkipWithError(("create failed, error " + std::to_string(VFileGetLastError())).c_str());
            break;
        }
        for (uint32_t at = 0; at < kPieceFileBytes; ++at) {
            VFileWriteFile(file, d.data() + at, 1);
        }
        // The file is closed before its archive, as its handle belongs to that archive.
        VFileCloseFile(file);
        VFileCloseArchive(archive);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieceFileBytes));
}

void BM_Bare_chunkMD5Pieces(benchmark::State& state) {
    const std::string path = BenchPath("chunked-bare");
    const auto& d = Data();
    for (auto _ : state) {
        File::FileHandle* f = nullptr;
        if (!File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS, &f)) {
            state.SkipWithError("open failed");
            break;
        }
        std::vector<uint8_t> digests;
        for (uint32_t at = 0; at < kPieceFileBytes; ++at) {
            // Declared inside the loop because the call takes the count by pointer and may change
            // it.
            uint32_t one = 1;
            File::Write(f, d.data() + at, at, &one, 0);
            // True at the last byte of each chunk and at the last byte of the file: at = 65,535,
            // 131,071, 196,607 and 199,999.
            if ((at + 1) % kChunk == 0 || at + 1 == kPieceFileBytes) {
                // Rounds down to the start of the chunk. For at = 199,999 the division gives 3, so
                // start is 196,608 and 3,392 bytes are hashed.
                const uint32_t start = at / kChunk * kChunk;
                uint8_t digest[16];
                Valdrex::Hash::MD5(digest, d.data() + start, at + 1 - start);
                digests.insert(digests.end(), digest, digest + 16);
            }
        }
        uint32_t n = static_cast<uint32_t>(digests.size());
        // The four digests, 64 bytes, go right behind the data at offset 200,000.
        File::Write(f, digests.data(), kPieceFileBytes, &n, 0);
        File::Close(f);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieceFileBytes));
}

// main looks these benchmarks up by name for its three ratios, so a renamed function needs its
// string changed there too.
BENCHMARK(BM_ChecksumLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_checksums)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlignedUnits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkMD5Pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_chunkMD5Pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_plain)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv, [](const Bench::RatioReporter& r) {
        // The first name is divided by the second, so a value above 1 is the extra time of the
        // library's layers.
        r.PrintRatio("checksum layer / bare crc32+MD5", "BM_ChecksumLayer", "BM_Bare_checksums");
        r.PrintRatio("aligned units with read-back / plain", "BM_AlignedUnits", "BM_Bare_plain");
        r.PrintRatio("chunk MD5s, one-byte pieces / plain pieces + MD5 per chunk", "BM_ChunkMD5Pieces",
                     "BM_Bare_chunkMD5Pieces");
    });
}
