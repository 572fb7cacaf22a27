/*
 * Compresses and decompresses raw LZMA1 streams through liblzma, writing and reading the block
 * header by hand. The stage functions reset the thread's arena, install the arena functions as
 * hooks and run one lzma_stream, whose allocator callbacks find those hooks in shared atomic
 * slots. Both decode paths begin in StartDecoder; one fills a fixed buffer, the other a
 * GrowingOutput. A stream has to be started, run and ended on one thread before the next stage
 * call there, because the reset gives its memory out again.
 */
#include "archive/compress/lzma_codec.h"

#include "archive/compress/codec_arena.h"
#include "archive/compress/library_codecs.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace System_VComp {

namespace {

struct Hooks {
    std::atomic<LzmaAllocate> allocate{nullptr};
    std::atomic<LzmaFree> free{nullptr};
    std::atomic<LzmaMove> move{nullptr};
};

Hooks& GetHooks() {
    static Hooks hooks;
    return hooks;
}

// Fills a slot only while it is null, so the first non-null function stays for the life of the
// process and later, different ones are ignored. A null argument leaves the slot open, which lets
// a decompress call without a move hook come before a compress call that brings one.
template <typename F>
void InstallOnce(std::atomic<F>& slot, F function) {
    F expected = nullptr;
    if (function != nullptr) {
        slot.compare_exchange_strong(expected, function);
    }
}

void InstallHooks(LzmaAllocate allocate, LzmaFree free, LzmaMove move) {
    Hooks& hooks = GetHooks();
    InstallOnce(hooks.allocate, allocate);
    InstallOnce(hooks.free, free);
    InstallOnce(hooks.move, move);
}

// liblzma passes a count and an element size. The product is checked first, since a wrapped one
// would give a block smaller than the library goes on to fill.
void* HookAlloc(void*, size_t items, size_t size) {
    LzmaAllocate allocate = GetHooks().allocate.load();
    if (allocate == nullptr || (size != 0 && items > SIZE_MAX / size)) {
        return nullptr;
    }
    return allocate(items * size);
}

void HookFree(void*, void* pointer) {
    LzmaFree free = GetHooks().free.load();
    if (free != nullptr) {
        free(pointer);
    }
}

const lzma_allocator kAllocator = {HookAlloc, HookFree, nullptr};

// Default literal context, literal position and position bits of the encoder.
constexpr uint32_t kLc = 3;
constexpr uint32_t kLp = 0;
constexpr uint32_t kPb = 2;

// The dispatcher's hooks: the calling thread's arena.
void* ArenaHookAllocate(std::size_t size) { return ArenaAllocate(VCompGetThreadArena(), 1, size); }
// The arena is looked up on each call, not remembered: a block from one thread's arena released on
// another thread would miss the range test in ArenaFree and reach std::free.
void ArenaHookFree(void* pointer) { ArenaFree(VCompGetThreadArena(), pointer); }

}  // namespace

uint32_t LzmaDictionarySize(uint64_t sourceLength) {
    uint32_t size = 1;
    // Doubles once per significant bit: 1,000 has 10 bits and gives 1,024, while 1,024 has 11 and
    // gives 2,048. The bound still admits 2^25, so the last possible doubling ends at 2^26.
    for (uint64_t n = sourceLength; n != 0 && size < 0x2000002u; n >>= 1) {
        size <<= 1;
    }
    return size;
}

int LzmaCompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t capacity,
                       int32_t* written, LzmaAllocate allocate, LzmaFree free, LzmaMove move) {
    InstallHooks(allocate, free, move);
    *written = 0;
    if (capacity < kLzmaHeaderBytes) {
        return 1;
    }
    const uint32_t dictionary = LzmaDictionarySize(sourceLength);

    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6) != 0) {
        return -1;
    }
    options.dict_size = std::max<uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
    options.lc = kLc;
    options.lp = kLp;
    options.pb = kPb;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = 64;
    options.ext_flags = 0;  // no end marker
    lzma_set_ext_size(options, sourceLength);
    // LZMA1EXT is the filter id under which liblzma reads ext_flags and the size set above; with
    // plain LZMA1 the encoder would end the stream with a marker.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    destination[0] = 0;
    // (2 * 5 + 0) * 9 + 3 = 93, which StartDecoder takes apart again by 9 and then by 5.
    destination[1] = static_cast<uint8_t>((kPb * 5 + kLp) * 9 + kLc);
    for (int i = 0; i < 4; ++i) {
        destination[2 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        destination[6 + i] = static_cast<uint8_t>(sourceLength >> (8 * i));
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kAllocator;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return -1;
    }
    stream.next_in = source;
    stream.avail_in = static_cast<size_t>(sourceLength);
    stream.next_out = destination + kLzmaHeaderBytes;
    stream.avail_out = static_cast<size_t>(capacity - kLzmaHeaderBytes);
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
        rc = lzma_code(&stream, LZMA_FINISH);
        // All input is offered at once, so a full output on an unfinished stream means the result
        // does not fit, and the caller gets 1. A stream that ends exactly at the capacity returns
        // LZMA_STREAM_END and is not caught here.
        if (rc == LZMA_OK && stream.avail_out == 0) {
            rc = LZMA_BUF_ERROR;
        }
    }
    const uint64_t total = kLzmaHeaderBytes + stream.total_out;
    lzma_end(&stream);
    if (rc == LZMA_BUF_ERROR) {
        return 1;
    }
    if (rc != LZMA_STREAM_END) {
        return -1;
    }
    *written = total > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(total);
    return 0;
}

namespace {

// Reads the block header and starts a raw decoder on `stream` for output of
// at most `capacity` bytes.
bool StartDecoder(const uint8_t* source, uint64_t sourceLength, uint64_t capacity, lzma_stream* stream) {
    // 224 is the largest valid properties byte, (4 * 5 + 4) * 9 + 8. The length test covers the 14
    // header bytes read below and keeps the subtraction for avail_in from wrapping.
    if (sourceLength <= 13 || source[0] != 0 || source[1] > 224) {
        return false;
    }
    uint32_t properties = source[1];
    lzma_options_lzma options{};
    options.lc = properties % 9;
    properties /= 9;
    options.lp = properties % 5;
    options.pb = properties / 5;
    uint32_t dictionary = 0;
    for (int i = 0; i < 4; ++i) {
        dictionary |= static_cast<uint32_t>(source[2 + i]) << (8 * i);
    }
    // No match reaches further back than the output can hold, nor further
    // than our encoder's largest dictionary (2^26): a header naming more
    // never makes the decoder reserve it (a stream that needs more fails).
    const uint64_t needed = std::min<uint64_t>(std::max<uint64_t>(capacity, 1), uint64_t{1} << 26);
    // With a capacity of 10,000, a header naming 65,536 gets 10,000 and one naming 1 gets the
    // minimum of 4,096.
    options.dict_size = static_cast<uint32_t>(
        std::max<uint64_t>(std::min<uint64_t>(dictionary, needed), LZMA_DICT_SIZE_MIN));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    *stream = LZMA_STREAM_INIT;
    stream->allocator = &kAllocator;
    if (lzma_raw_decoder(stream, filters) != LZMA_OK) {
        lzma_end(stream);
        return false;
    }
    stream->next_in = source + kLzmaHeaderBytes;
    stream->avail_in = static_cast<size_t>(sourceLength - kLzmaHeaderBytes);
    return true;
}

}  // namespace

bool LzmaDecompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t capacity,
                          uint64_t* produced, LzmaAllocate allocate, LzmaFree free) {
    InstallHooks(allocate, free, nullptr);
    *produced = 0;
    lzma_stream stream;
    if (!StartDecoder(source, sourceLength, capacity, &stream)) {
        return false;
    }
    stream.next_out = destination;
    stream.avail_out = static_cast<size_t>(capacity);
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK && stream.avail_in != 0 && stream.avail_out != 0) {
        rc = lzma_code(&stream, LZMA_RUN);
    }
    *produced = stream.total_out;
    lzma_end(&stream);
    // The end marker, the end of the input (a stream without marker) or the
    // capacity ends a good stream; anything else is damage.
    return rc == LZMA_OK || rc == LZMA_STREAM_END;
}

bool LzmaCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    ResetArena(VCompGetThreadArena());
    int32_t written = 0;
    const int rc = LzmaCompressBuffer(source, sourceLength, destination, *length, &written, ArenaHookAllocate,
                                      ArenaHookFree, ArenaMove);
    // The result must be strictly smaller than the capacity: 100 bytes into a capacity of 100
    // count as a failure. *length then keeps the capacity, though the destination may already be
    // partly written.
    if (rc != 0 || written < 0 || static_cast<uint32_t>(written) >= *length) {
        return false;
    }
    *length = static_cast<uint32_t>(written);
    return true;
}

bool LzmaDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    ResetArena(VCompGetThreadArena());
    uint64_t produced = 0;
    if (!LzmaDecompressBuffer(source, sourceLength, destination, *length, &produced, ArenaHookAllocate,
                              ArenaHookFree)) {
        return false;
    }
    *length = static_cast<uint32_t>(produced);
    return true;
}

bool LzmaDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength) {
    ResetArena(VCompGetThreadArena());
    InstallHooks(ArenaHookAllocate, ArenaHookFree, nullptr);
    lzma_stream stream;
    if (!StartDecoder(source, sourceLength, out->limit(), &stream)) {
        return false;
    }
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK && stream.avail_in != 0) {
        if (out->FreeBytes() == 0 && !out->Grow()) {
            break;  // the limit ends the stream, as the capacity does
        }
        // Growing a vector can move its storage, so the output pointer is taken afresh on each
        // pass.
        stream.next_out = out->Free();
        stream.avail_out = out->FreeBytes();
        rc = lzma_code(&stream, LZMA_RUN);
        // The free space before the call less what the decoder left is what it wrote: 1,000 free
        // and 400 left add 600.
        out->Produced(out->FreeBytes() - static_cast<uint32_t>(stream.avail_out));
    }
    lzma_end(&stream);
    return rc == LZMA_OK || rc == LZMA_STREAM_END;
}

}  // namespace System_VComp
