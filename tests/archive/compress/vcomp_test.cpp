/*
 * Checks block compression as a whole, then the sparse, LZMA and arena parts beneath it. Compress
 * tries the listed codecs and keeps the shortest result behind a byte that names the codec, or
 * stores the input unchanged when nothing gets shorter. A stored block has no such byte:
 * Decompress knows it by its length being equal to the expected size, so callers must pass the
 * true size. Whole-block tests take data from Text or Noise through Pack and Unpack, and read
 * failure codes from the error chain.
 */
#include "archive/compress/codec_arena.h"
#include "archive/compress/lzma_codec.h"
#include "archive/compress/sparse_codec.h"
#include "archive/compress/vcomp.h"
#include "core/error/error.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace System_VComp;

// Leaving out the string's terminator keeps zero bytes out of the text, so tests that want a zero
// run for the sparse codec put one in themselves.
std::vector<uint8_t> Text(std::size_t n) {
    static const char kWords[] = "the archive keeps its files in sectors of compressed bytes; ";
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
    }
    return out;
}

// The same seed gives the same bytes, so a failure can be repeated. Bits 23 to 30 are used because
// the low bits of such a generator repeat after short periods.
std::vector<uint8_t> Noise(std::size_t n, uint32_t seed = 99) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 23);
    }
    return out;
}

std::vector<uint8_t> Pack(const std::vector<uint8_t>& in, std::vector<CodecChoice> codecs, bool* checksum = nullptr) {
    std::vector<uint8_t> out(in.size() + 1);
    uint32_t length = static_cast<uint32_t>(out.size());
    bool needs = false;
    EXPECT_TRUE(Compress(out.data(), &length, &needs, in.data(), static_cast<uint32_t>(in.size()),
                         static_cast<uint32_t>(codecs.size()), codecs.data()));
    out.resize(length);
    if (checksum != nullptr) {
        *checksum = needs;
    }
    return out;
}

// The 0xEE fill makes bytes the decoder did not write stand out from decoded zeros. A block may
// decode to fewer bytes than expected and still succeed, so out is cut to the reported length; on
// failure it keeps the expected size.
bool Unpack(const std::vector<uint8_t>& in, std::size_t expected, std::vector<uint8_t>* out) {
    out->assign(expected, 0xEE);
    uint32_t length = static_cast<uint32_t>(expected);
    if (!Decompress(out->data(), &length, in.data(), static_cast<uint32_t>(in.size()))) {
        return false;
    }
    out->resize(length);
    return true;
}

int32_t LastRecordedCode() {
    Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
    return chain == nullptr ? -1 : chain->code;
}

TEST(VComp, EveryCodecRoundTrips) {
    struct Case {
        uint8_t type;
        bool checksum;
    };
    const Case cases[] = {{CODEC_ZLIB, false},   {CODEC_BZIP2, false},       {CODEC_LZMA, false},
                          {CODEC_SPARSE, true},  {CODEC_SPARSE_ZLIB, true},  {CODEC_SPARSE_BZIP2, true}};
    std::vector<uint8_t> data = Text(20000);
    std::memset(data.data() + 3000, 0, 5000);  // something for the sparse stage
    for (const Case& c : cases) {
        bool checksum = false;
        const std::vector<uint8_t> packed = Pack(data, {{c.type, 0}}, &checksum);
        ASSERT_LT(packed.size(), data.size()) << int(c.type);
        EXPECT_EQ(packed[0], c.type);
        EXPECT_EQ(checksum, c.checksum) << int(c.type);
        std::vector<uint8_t> back;
        ASSERT_TRUE(Unpack(packed, data.size(), &back)) << int(c.type);
        EXPECT_EQ(back, data) << int(c.type);
    }
}

// The growing decoder gives what Decompress gives, and a block that ends
// short of (or runs past) the size it is expected to have fails, whatever
// that size claims.
TEST(VComp, GrowingDecodeMatchesAndRefusesWrongSizes) {
    const uint8_t types[] = {CODEC_ZLIB, CODEC_BZIP2, CODEC_LZMA, CODEC_SPARSE, CODEC_SPARSE_ZLIB, CODEC_SPARSE_BZIP2};
    std::vector<uint8_t> data = Text(300000);
    std::memset(data.data() + 3000, 0, 5000);
    for (uint8_t type : types) {
        const std::vector<uint8_t> packed = Pack(data, {{type, 0}});
        const uint32_t n = static_cast<uint32_t>(data.size());
        std::vector<uint8_t> out;
        ASSERT_TRUE(DecompressGrowing(&out, n, packed.data(), static_cast<uint32_t>(packed.size()))) << int(type);
        EXPECT_EQ(out, data) << int(type);
        for (uint32_t claim : {n - 1, n + 1, 0xFFFFFFFFu}) {
            if (type == CODEC_LZMA && claim < n) {
                continue;  // written without end marker: the expected size ends the stream
            }
            // A wrong claim may end in failure or in success with another size; only success at
            // exactly the claimed size counts as an error here. The claim of 0xFFFFFFFF also shows
            // that the output grows with the data decoded and not with the claim.
            const bool ok = DecompressGrowing(&out, claim, packed.data(), static_cast<uint32_t>(packed.size()));
            EXPECT_FALSE(ok && out.size() == claim) << int(type) << " claiming " << claim;
            EXPECT_LE(out.size(), data.size()) << int(type) << " claiming " << claim;
        }
    }
}

TEST(VComp, IncompressibleAndTinyBlocksAreStoredUnchanged) {
    // No codec can shorten these inputs, so the block has to equal the data, with no codec byte in
    // front, and ask for a checksum.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
        const std::vector<uint8_t> data = Noise(n);
        bool checksum = false;
        const std::vector<uint8_t> packed =
            Pack(data, {{CODEC_ZLIB, 0}, {CODEC_BZIP2, 0}, {CODEC_LZMA, 0}, {CODEC_SPARSE, 0}}, &checksum);
        EXPECT_EQ(packed, data) << n;
        EXPECT_TRUE(checksum) << n;
    }
    // An empty list copies too.
    const std::vector<uint8_t> text = Text(500);
    EXPECT_EQ(Pack(text, {}), text);
}

TEST(VComp, CompressesInPlace) {
    std::vector<uint8_t> data = Text(8192);
    const std::vector<uint8_t> original = data;
    uint32_t length = static_cast<uint32_t>(data.size());
    bool checksum = false;
    const CodecChoice zlib{CODEC_ZLIB, 1};
    ASSERT_TRUE(Compress(data.data(), &length, &checksum, data.data(), length, 1, &zlib));
    data.resize(length);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Unpack(data, original.size(), &back));
    EXPECT_EQ(back, original);
}

TEST(VComp, ShortestResultWinsAndTiesGoToTheLaterCodec) {
    const std::vector<uint8_t> text = Text(4096);
    const std::vector<uint8_t> zlib = Pack(text, {{CODEC_ZLIB, 0}});
    const std::vector<uint8_t> lzma = Pack(text, {{CODEC_LZMA, 0}});
    const std::vector<uint8_t> both = Pack(text, {{CODEC_ZLIB, 0}, {CODEC_LZMA, 0}});
    EXPECT_EQ(both.size(), std::min(zlib.size(), lzma.size()));
    EXPECT_EQ(both[0], lzma.size() <= zlib.size() ? CODEC_LZMA : CODEC_ZLIB);
    // The same codec twice ties: the second (identical) result is kept.
    EXPECT_EQ(Pack(text, {{CODEC_SPARSE, 0}, {CODEC_ZLIB, 0}, {CODEC_ZLIB, 0}}), zlib);
}

TEST(VComp, UnknownTypesAndMasksFail) {
    const std::vector<uint8_t> text = Text(1000);
    std::vector<uint8_t> out(text.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    bool checksum = false;
    const CodecChoice huffman{0x40, 0};
    EXPECT_FALSE(Compress(out.data(), &length, &checksum, text.data(), 1000, 1, &huffman));
    EXPECT_EQ(LastRecordedCode(), 0x40);

    for (uint8_t mask : {uint8_t{0x40}, uint8_t{0x80}, uint8_t{0x01}}) {
        // Four bytes against an expected 100 keep the sizes unequal, so the first byte is looked
        // up as a codec mask and not copied as data.
        std::vector<uint8_t> block = {mask, 1, 2, 3};
        std::vector<uint8_t> back;
        EXPECT_FALSE(Unpack(block, 100, &back)) << int(mask);
        EXPECT_EQ(LastRecordedCode(), mask);
    }
}

TEST(VComp, SizeRulesOfDecompress) {
    std::vector<uint8_t> back;
    // Capacity equal to the length: a plain copy, whatever the first byte.
    const std::vector<uint8_t> stored = {0x02, 9, 8, 7};
    ASSERT_TRUE(Unpack(stored, 4, &back));
    EXPECT_EQ(back, stored);
    EXPECT_FALSE(Unpack(stored, 3, &back));
    EXPECT_EQ(LastRecordedCode(), 87);
    EXPECT_FALSE(Unpack({}, 10, &back));
    EXPECT_EQ(LastRecordedCode(), 87);
}

TEST(VComp, CorruptBlocksFailWithoutCrashing) {
    std::vector<uint8_t> text = Text(16384);
    std::memset(text.data() + 100, 0, 1000);
    for (uint8_t type : {CODEC_ZLIB, CODEC_BZIP2, CODEC_LZMA, CODEC_SPARSE_ZLIB, CODEC_SPARSE_BZIP2}) {
        std::vector<uint8_t> packed = Pack(text, {{type, 0}});
        ASSERT_EQ(packed[0], type);
        // Damage starts a third of the way in, so the codec byte survives and the chosen decoder
        // itself meets the bad bytes.
        for (std::size_t i = packed.size() / 3; i < packed.size(); i += 7) {
            packed[i] ^= 0xA5;
        }
        std::vector<uint8_t> back;
        if (Unpack(packed, text.size(), &back)) {
            EXPECT_NE(back, text) << int(type);  // never silently the right bytes
        }
        // Cut short.
        std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
        if (Unpack(cut, text.size(), &back)) {
            EXPECT_LT(back.size(), text.size()) << int(type);
        }
    }
}

TEST(VComp, DecompressesInPlace) {
    const std::vector<uint8_t> text = Text(3000);
    for (uint8_t type : {CODEC_ZLIB, CODEC_SPARSE_ZLIB}) {
        std::vector<uint8_t> packed = Pack(text, {{type, 0}});
        std::vector<uint8_t> buffer(text.size());
        // The packed bytes sit at the front of a buffer of the full output size, where decoding
        // straight over them would overwrite input not yet read.
        std::memcpy(buffer.data(), packed.data(), packed.size());
        uint32_t length = static_cast<uint32_t>(buffer.size());
        ASSERT_TRUE(Decompress(buffer.data(), &length, buffer.data(), static_cast<uint32_t>(packed.size())));
        EXPECT_EQ(buffer, text) << int(type);
    }
}

// One codec byte, four bytes of length with the high byte first (0x1000 is 4096), then the runs. A
// control byte below 0x80 stands for its value plus 3 zeros, so 0x7F is 130: 31 of them make 4030,
// and the last byte covers the remaining 66.
TEST(Sparse, FourThousandZerosTakeThirtySevenBytes) {
    const std::vector<uint8_t> zeros(4096, 0);
    const std::vector<uint8_t> packed = Pack(zeros, {{CODEC_SPARSE, 0}});
    ASSERT_EQ(packed.size(), 37u);
    EXPECT_EQ(packed[0], 0x20);
    EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 1, packed.begin() + 5), (std::vector<uint8_t>{0, 0, 0x10, 0}));
    for (int i = 5; i < 36; ++i) {
        EXPECT_EQ(packed[i], 0x7F) << i;
    }
    EXPECT_EQ(packed[36], 66 - 3);
}

TEST(Sparse, DecoderClipsAndChecksTheDeclaredLength) {
    struct Case {
        std::vector<uint8_t> block;
        uint32_t capacity;
        bool ok;
        std::vector<uint8_t> expect;
    };
    // A control byte from 0x80 up announces literals, its low seven bits plus one. In the first
    // case 0x00 gives 3 zeros and 0xFF announces 128 literals, but the declared length of 5 leaves
    // room for two, so 1 and 2 are taken. In the second, 0x01 gives 4 zeros, 0x80 one literal, and
    // 0x7F is cut from 130 zeros to one.
    const Case cases[] = {
        // a 3-byte literal tail announced as 128 bytes
        {{0, 0, 0, 5, 0x00, 0xFF, 1, 2, 3}, 16, true, {0, 0, 0, 1, 2}},
        {{0, 0, 0, 6, 0x01, 0x80, 9, 0x7F}, 16, true, {0, 0, 0, 0, 9, 0}},
        // declared length above the capacity
        {{0, 0, 0, 40, 0x7F}, 16, false, {}},
        {{0, 0, 0, 1}, 16, false, {}},
        // input ends before the declared length: refused, nothing made up
        {{0, 0, 0, 4, 0x81, 7}, 16, false, {}},
        {{0, 0, 0, 12, 0x7F}, 16, true, std::vector<uint8_t>(12, 0)},
        {{0, 0, 0, 12, 0x02, 0x83, 1, 2, 3}, 16, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.capacity, 0xEE);
        uint32_t length = c.capacity;
        ASSERT_EQ(SparseDecompress(out.data(), &length, c.block.data(), static_cast<uint32_t>(c.block.size())), c.ok);
        if (c.ok) {
            out.resize(length);
            EXPECT_EQ(out, c.expect);
        }
    }
}

TEST(Sparse, RoundTripsRunsAtEveryBoundary) {
    // The sizes sit around the limits of the format: 3 zeros are the shortest run and 130 the
    // longest, so 131 leaves 1 over and 133 leaves another 3. One control byte can announce at
    // most 128 literals.
    for (std::size_t zeros : {2u, 3u, 129u, 130u, 131u, 133u, 134u, 300u}) {
        for (std::size_t literals : {1u, 2u, 3u, 127u, 128u, 129u, 130u, 260u}) {
            std::vector<uint8_t> data = Noise(literals, static_cast<uint32_t>(zeros));
            // Setting the low bit removes chance zeros from the noise, so the run inserted below
            // has exactly the length under test.
            for (uint8_t& b : data) {
                b |= 1;
            }
            data.insert(data.begin() + static_cast<long>(literals / 2), zeros, 0);
            data.push_back(0);
            std::vector<uint8_t> out(data.size() * 2 + 16);
            uint32_t length = static_cast<uint32_t>(out.size());
            ASSERT_TRUE(SparseCompress(out.data(), &length, data.data(), static_cast<uint32_t>(data.size())));
            out.resize(length);
            std::vector<uint8_t> back(data.size());
            uint32_t backLength = static_cast<uint32_t>(back.size());
            ASSERT_TRUE(SparseDecompress(back.data(), &backLength, out.data(), length));
            EXPECT_EQ(back, data) << zeros << " zeros, " << literals << " literals";
        }
    }
}

TEST(Lzma, DictionarySizeFollowsTheSourceLength) {
    // The size is the smallest power of two strictly above the source length, so 1024 gives 2048.
    // For 100,000,000 that would be 2 to the 27th, yet 2 to the 26th is expected: the size has a
    // ceiling.
    EXPECT_EQ(LzmaDictionarySize(0), 1u);
    EXPECT_EQ(LzmaDictionarySize(1000), 1024u);
    EXPECT_EQ(LzmaDictionarySize(1024), 2048u);
    EXPECT_EQ(LzmaDictionarySize(100u * 1000 * 1000), 1u << 26);
    const std::vector<uint8_t> packed = Pack(Text(1000), {{CODEC_LZMA, 0}});
    ASSERT_EQ(packed[0], CODEC_LZMA);
    EXPECT_EQ(packed[1], 0);  // filter byte
    // The byte packs pb, lp and lc as (pb * 5 + lp) * 9 + lc; here 2, 0 and 3 give 93. The
    // dictionary size and then the source length follow, low byte first.
    EXPECT_EQ(packed[2], (2 * 5 + 0) * 9 + 3);
    EXPECT_EQ(packed[3] | (packed[4] << 8) | (packed[5] << 16) | (packed[6] << 24), 1024);
    EXPECT_EQ(packed[7] | (packed[8] << 8), 1000);
}

void* HeapAllocate(std::size_t n) { return std::malloc(n); }
void HeapFree(void* p) { std::free(p); }

TEST(Lzma, DecoderRejectsBadHeadersAndReadsStreamsWithAnEndMarker) {
    std::vector<uint8_t> out(64);
    uint64_t produced = 0;
    // The header is 14 bytes: filter, properties, four of dictionary size and eight of length.
    // Thirteen is one short.
    const std::vector<uint8_t> short13(13, 0);
    EXPECT_FALSE(LzmaDecompressBuffer(short13.data(), 13, out.data(), out.size(), &produced, HeapAllocate, HeapFree));
    std::vector<uint8_t> packed = Pack(Text(4096), {{CODEC_LZMA, 0}});
    std::vector<uint8_t> body(packed.begin() + 1, packed.end());
    body[0] = 1;
    out.resize(4096);
    EXPECT_FALSE(LzmaDecompressBuffer(body.data(), body.size(), out.data(), out.size(), &produced, HeapAllocate,
                                      HeapFree));
    body[0] = 0;
    // With lc up to 8 and lp and pb up to 4, the largest valid value is 224, so 225 is the first
    // bad one. The filter byte is put back before this, so that the properties alone are at fault.
    body[1] = 225;
    EXPECT_FALSE(LzmaDecompressBuffer(body.data(), body.size(), out.data(), out.size(), &produced, HeapAllocate,
                                      HeapFree));

    // Another encoder's stream with an end marker, behind our header.
    const std::vector<uint8_t> text = Text(5000);
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 8192;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> stream(8192);
    size_t streamLength = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, text.data(), text.size(), stream.data(), &streamLength,
                                     stream.size()),
              LZMA_OK);
    // Dictionary bytes 0, 0x20, 0, 0 are 8192, and 0x88, 0x13 start the eight-byte length 0x1388,
    // which is 5000. They have to agree with options.dict_size and the text size above.
    std::vector<uint8_t> block = {CODEC_LZMA, 0, static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc),
                                  0, 0x20, 0, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0};
    block.insert(block.end(), stream.begin(), stream.begin() + static_cast<long>(streamLength));
    std::vector<uint8_t> back;
    ASSERT_TRUE(Unpack(block, text.size(), &back));
    EXPECT_EQ(back, text);
    // A smaller capacity stops the decoder there.
    std::vector<uint8_t> part(100);
    // Filling the output counts as success even though the header declares 5000 bytes, so a caller
    // has to look at produced.
    ASSERT_TRUE(LzmaDecompressBuffer(block.data() + 1, block.size() - 1, part.data(), part.size(), &produced,
                                     HeapAllocate, HeapFree));
    EXPECT_EQ(produced, 100u);
    EXPECT_EQ(0, std::memcmp(part.data(), text.data(), 100));
}

TEST(CodecArena, PerThreadAndFallsBackToTheHeap) {
    CodecArena* arena = VCompGetThreadArena();
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(VCompGetThreadArena(), arena);
    ResetArena(arena);
    // Three items of 5 bytes take 15, rounded up to 16 so that the next block stays aligned.
    void* a = ArenaAllocate(arena, 3, 5);
    void* b = ArenaAllocate(arena, 1, 1);
    EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    // Part of the arena is already taken, so a request for its whole size can't fit and comes from
    // the heap.
    void* big = ArenaAllocate(arena, 1, kArenaBytes);
    ASSERT_NE(big, nullptr);
    ArenaFree(arena, big);  // heap block: freed (ASan would report a leak)
    ArenaFree(arena, a);
    // The product overflows size_t, so the request must fail and not wrap round to a small block.
    EXPECT_EQ(ArenaAllocate(arena, SIZE_MAX / 2, 4), nullptr);
    CodecArena* other = nullptr;
    std::thread([&] { other = VCompGetThreadArena(); }).join();
    EXPECT_NE(other, arena);
    VCompFreeThreadArena();
    VCompFreeThreadArena();
}

}  // namespace
