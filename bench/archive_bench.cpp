// Decompression throughput of each archive codec through System_VComp
// beside the bare library call on the same blocks (16 KiB sectors of 4 MiB
// of text-like data), in one run; the closing lines give the dispatcher's
// time over the bare call's for each codec (goal: below 1.05).
#include "archive/compress/lzma_codec.h"
#include "archive/compress/vcomp.h"

#include "bench/support/ratio_reporter.h"
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Every decoder below gets exactly this much output room, and the bare LZMA decoder also takes it
// as dictionary size and expected length. A change here therefore reaches the compressing and the
// decoding side together.
constexpr std::size_t kSector = 16384;
constexpr std::size_t kSectors = 256;

// The generator starts from a fixed seed, so every run compresses the same bytes and results of
// separate runs can be compared.
std::vector<uint8_t> MakeData() {
    std::vector<uint8_t> data(kSector * kSectors);
    static const char* kWords[] = {"archive ", "sector ", "table ", "hash ", "block ", "cipher ", "stream ", "\n"};
    uint32_t x = 12345;
    std::size_t i = 0;
    while (i < data.size()) {
        x = x * 1103515245u + 12345u;
        // The index comes from bits 16 to 18, because the lowest bits of a generator modulo 2^32
        // repeat after very few steps and would give a short cycle of words.
        const char* w = kWords[(x >> 16) % 8];
        // The bound on i cuts the last word short where the buffer ends, so the data fill it
        // exactly.
        for (const char* p = w; *p != 0 && i < data.size(); ++p) {
            data[i++] = static_cast<uint8_t>(*p);
        }
        // About one word in five is followed by a digit, which breaks up the repetition of the
        // eight fixed words.
        if ((x >> 8) % 5 == 0 && i < data.size()) {
            data[i++] = static_cast<uint8_t>('0' + (x >> 20) % 10);
        }
    }
    return data;
}

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = MakeData();
    return data;
}

// The blocks of one codec, each with its mask byte.
const std::vector<std::vector<uint8_t>>& Blocks(uint8_t codec) {
    // The library may call a benchmark function several times while it settles the iteration
    // count; the cache makes each codec compress once. Both sides of a ratio also decode the very
    // same blocks. References handed out stay valid when another codec is added, since a std::map
    // does not move its elements.
    static std::map<uint8_t, std::vector<std::vector<uint8_t>>> cache;
    auto it = cache.find(codec);
    if (it != cache.end()) {
        return it->second;
    }
    std::vector<std::vector<uint8_t>>& blocks = cache[codec];
    const System_VComp::CodecChoice list{codec, 0};
    for (std::size_t s = 0; s < kSectors; ++s) {
        std::vector<uint8_t> out(kSector);
        // Goes in as the room in out and comes back as the length of the block.
        uint32_t length = kSector;
        bool checksum = false;
        System_VComp::Compress(out.data(), &length, &checksum, Data().data() + s * kSector, kSector, 1, &list);
        // The decoders take their input length from the vector's size, so the unused tail has to
        // go.
        out.resize(length);
        blocks.push_back(out);
    }
    return blocks;
}

// Blocks are fetched before the timed loop, so compression is not part of the measured time. The
// mask byte is passed on here, while the bare versions step over it.
void Dispatcher(benchmark::State& state, uint8_t codec) {
    const auto& blocks = Blocks(codec);
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            // Set anew for each block, since the call receives it by pointer and may change it.
            uint32_t length = kSector;
            if (!System_VComp::Decompress(out.data(), &length, b.data(), static_cast<uint32_t>(b.size()))) {
                state.SkipWithError("Decompress failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Counts decoded bytes, not compressed ones: 256 sectors of 16,384 bytes make 4,194,304 per
    // iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSector * kSectors));
}

// Each block is a zlib stream of its own, so the set-up and tear-down of the inflate state are
// paid 256 times per iteration and belong to the measured time.
void BareZlib(benchmark::State& state) {
    const auto& blocks = Blocks(System_VComp::CODEC_ZLIB);
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            // Zeroed because inflateInit reads the allocator fields, where null selects zlib's
            // default allocator.
            z_stream z{};
            inflateInit(&z);
            // The stream starts behind the mask byte, hence the size less one below.
            z.next_in = const_cast<Bytef*>(b.data() + 1);
            z.avail_in = static_cast<uInt>(b.size() - 1);
            z.next_out = out.data();
            z.avail_out = kSector;
            const int rc = inflate(&z, Z_FINISH);
            // Runs before the result is looked at, so the early return on failure does not leak
            // the inflate state.
            inflateEnd(&z);
            // Input and output room are given whole in one call, so anything but the end of the
            // stream means a failed block.
            if (rc != Z_STREAM_END) {
                state.SkipWithError("inflate failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSector * kSectors));
}

void BareBzip2(benchmark::State& state) {
    const auto& blocks = Blocks(System_VComp::CODEC_BZIP2);
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            unsigned int length = kSector;
            // The last two zeros choose bzip2's faster decoder, which needs more memory, and turn
            // its messages off.
            if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                           const_cast<char*>(reinterpret_cast<const char*>(b.data() + 1)),
                                           static_cast<unsigned int>(b.size() - 1), 0, 0) != BZ_OK) {
                state.SkipWithError("bzip2 failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSector * kSectors));
}

void BareLzma(benchmark::State& state) {
    const auto& blocks = Blocks(System_VComp::CODEC_LZMA);
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            // Byte 0 is the mask and the LZMA header follows it, so the properties byte is the
            // header's second. It packs (pb * 5 + lp) * 9 + lc: 93 gives lc = 93 % 9 = 3, then 93
            // / 9 = 10, lp = 10 % 5 = 0 and pb = 10 / 5 = 2.
            uint32_t props = b[2];
            lzma_options_lzma options{};
            options.lc = props % 9;
            props /= 9;
            options.lp = props % 5;
            options.pb = props / 5;
            // A block decodes to one sector, so no match can reach further back than this.
            options.dict_size = kSector;
            // A raw stream does not carry its decoded size, so the LZMA1EXT filter has to learn it
            // from the options.
            lzma_set_ext_size(options, kSector);
            // The second entry ends the chain; without it liblzma would read on past the array.
            const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
            std::size_t inPos = 0;
            std::size_t outPos = 0;
            const lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, b.data() + 1 + System_VComp::kLzmaHeaderBytes,
                                                       &inPos, b.size() - 1 - System_VComp::kLzmaHeaderBytes,
                                                       out.data(), &outPos, kSector);
            // The length is checked too, so a block that decodes to less than a full sector counts
            // as failed.
            if (rc != LZMA_OK || outPos != kSector) {
                state.SkipWithError("lzma failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSector * kSectors));
}

// The function names become the benchmark names, and main builds the same names from a prefix and
// the codec. Renaming one side alone would leave its ratio without a match.
void BM_Dispatcher_zlib(benchmark::State& s) { Dispatcher(s, System_VComp::CODEC_ZLIB); }
void BM_Bare_zlib(benchmark::State& s) { BareZlib(s); }
void BM_Dispatcher_bzip2(benchmark::State& s) { Dispatcher(s, System_VComp::CODEC_BZIP2); }
void BM_Bare_bzip2(benchmark::State& s) { BareBzip2(s); }
void BM_Dispatcher_lzma(benchmark::State& s) { Dispatcher(s, System_VComp::CODEC_LZMA); }
void BM_Bare_lzma(benchmark::State& s) { BareLzma(s); }
BENCHMARK(BM_Dispatcher_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatcher_bzip2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_bzip2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatcher_lzma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_lzma)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv, [](const Bench::RatioReporter& r) {
        // The loop variable is a std::string on purpose of the joins below: with auto it would be
        // a const char*, and adding two of those does not compile.
        for (const std::string codec : {"zlib", "bzip2", "lzma"}) {
            r.PrintRatio("dispatcher / bare " + codec, "BM_Dispatcher_" + codec, "BM_Bare_" + codec);
        }
    });
}
