/*
 * Picks the shortest encoding of a block when compressing, and undoes it by its first byte when
 * decompressing. Compress runs the caller's codecs through RunStage, which reaches the codec
 * functions by way of kCodecs, and puts the mask byte before the winner's output. Decompress and
 * DecompressGrowing compare lengths first, since a stored block has no mask byte to read, then
 * send the rest through one or two decode stages. Decompress fills a caller's buffer of fixed
 * capacity, while DecompressGrowing lets a vector grow up to the expected size.
 */
#include "archive/compress/vcomp.h"

#include "archive/compress/library_codecs.h"
#include "archive/compress/sparse_codec.h"
#include "core/error/error.h"
#include "core/string/format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace System_VComp {

namespace {

constexpr int32_t kComponent = 4;
// Work areas up to this size live inside the WorkArea object, which Decompress keeps on its stack:
// a capacity of 16384 needs no heap there, one of 16385 does.
constexpr uint32_t kInlineWorkBytes = 16384;

using CompressFunction = bool (*)(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                  uint32_t sourceLength, uint8_t level);

// These wrappers give the codecs one signature, so that RunStage can call whichever the table
// names.
bool SparseStage(uint8_t* d, uint32_t* l, const uint8_t* s, uint32_t n, uint8_t) { return SparseCompress(d, l, s, n); }
bool ZlibStage(uint8_t* d, uint32_t* l, const uint8_t* s, uint32_t n, uint8_t level) {
    return ZlibCompress(d, l, s, n, level);
}
// Implode output is never produced: the codec cannot gain.
bool PkwareStage(uint8_t*, uint32_t*, const uint8_t*, uint32_t, uint8_t) { return false; }
bool Bzip2Stage(uint8_t* d, uint32_t* l, const uint8_t* s, uint32_t n, uint8_t) { return Bzip2Compress(d, l, s, n); }
bool LzmaStage(uint8_t* d, uint32_t* l, const uint8_t* s, uint32_t n, uint8_t) { return LzmaCompress(d, l, s, n); }

struct VCompCodec {
    uint32_t type;
    CompressFunction compress;
};

// Single codecs only: Compress builds the two combined masks from two of these entries. PKWARE is
// listed although its stage always fails, because a type found here counts as recognised; a list
// naming it is accepted and gains nothing from it.
constexpr VCompCodec kCodecs[] = {
    {CODEC_SPARSE, SparseStage}, {CODEC_ZLIB, ZlibStage}, {CODEC_PKWARE, PkwareStage},
    {CODEC_BZIP2, Bzip2Stage},   {CODEC_LZMA, LzmaStage},
};

// Compares whole values, not bits: 0x12 finds LZMA although it contains the bits of zlib (0x02)
// and bzip2 (0x10). The answer is null for 0x22 and 0x30, so those must be handled before the
// result is used.
const VCompCodec* FindCodec(uint32_t type) {
    for (const VCompCodec& c : kCodecs) {
        if (c.type == type) {
            return &c;
        }
    }
    return nullptr;
}

// Treats both as half-open ranges, so buffers that merely touch do not overlap: with a at 100 and
// b at 110, both 10 long, 110 < 110 fails.
bool Overlaps(const void* a, std::size_t aLength, const void* b, std::size_t bLength) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    return x < y + bLength && y < x + aLength;
}

// One stage: capacity = input length - 1; the output must stay below it.
bool RunStage(const VCompCodec& codec, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength,
              uint8_t level) {
    // With no input the subtraction below would wrap round to 0xFFFFFFFF.
    if (inLength < 2) {
        return false;
    }
    const uint32_t capacity = inLength - 1;
    uint32_t length = capacity;
    // Staying strictly below the capacity leaves room for the mask byte and still gains: 100 input
    // bytes give a capacity of 99, the longest accepted output is 98, and the mask byte makes it
    // 99.
    if (!codec.compress(out, &length, in, inLength, level) || length >= capacity) {
        return false;
    }
    *outLength = length;
    return true;
}

// Scratch of `bytes`, inside the call up to kInlineWorkBytes.
class WorkArea {
public:
    explicit WorkArea(std::size_t bytes) {
        if (bytes > kInlineWorkBytes) {
            // The nothrow form turns exhausted memory into a null data(), which Decompress tests,
            // instead of an exception.
            m_heap.reset(new (std::nothrow) uint8_t[bytes]);
            m_data = m_heap.get();
        }
    }
    uint8_t* data() { return m_data; }

private:
    uint8_t m_inline[kInlineWorkBytes];
    std::unique_ptr<uint8_t[]> m_heap;
    // Points into this object unless the constructor replaces it, so a WorkArea has to stay where
    // it was built.
    uint8_t* m_data = m_inline;
};

// `*length` is the room in `out` on entry and the decoded size after success. Takes single masks
// only; a combined mask needs two calls.
bool DecodeStage(uint8_t mask, uint8_t* out, uint32_t* length, const uint8_t* in, uint32_t inLength) {
    switch (mask) {
        case CODEC_ZLIB:
            return ZlibDecompress(out, length, in, inLength);
        case CODEC_PKWARE:
            return PkwareDecompress(out, length, in, inLength);
        case CODEC_BZIP2:
            return Bzip2Decompress(out, length, in, inLength);
        case CODEC_LZMA:
            return LzmaDecompress(out, length, in, inLength);
        case CODEC_SPARSE:
            return SparseDecompress(out, length, in, inLength);
        default:
            return false;
    }
}

}  // namespace

bool IsCompressionType(uint8_t type) {
    return FindCodec(type) != nullptr || type == CODEC_SPARSE_ZLIB || type == CODEC_SPARSE_BZIP2;
}

bool Compress(uint8_t* destination, uint32_t* destinationLength, bool* needsChecksum, const uint8_t* source,
              uint32_t sourceLength, uint32_t codecCount, const CodecChoice* codecs) {
    *needsChecksum = true;
    // The whole list is checked before any work, so an unknown type late in it leaves the
    // destination untouched. The codec loop relies on this when it dereferences FindCodec without
    // a test.
    for (uint32_t i = 0; i < codecCount; ++i) {
        const uint8_t type = codecs[i].type;
        if (!IsCompressionType(type)) {
            Valdrex::RecordError(type, "System_VComp::Compress - Unrecognized Compression Type", kComponent);
            return false;
        }
    }
    // Two bytes cannot gain: RunStage would offer a capacity of 1 and demand an output of 0 bytes.
    if (codecCount == 0 || sourceLength < 3) {
        if (destination != source && sourceLength != 0) {
            std::memmove(destination, source, sourceLength);
        }
        *destinationLength = sourceLength;
        return true;
    }

    std::vector<uint8_t> best;
    // Index 0 is for the mask byte and the codec writes from index 1, which leaves exactly the
    // sourceLength - 1 bytes that RunStage grants as capacity.
    std::vector<uint8_t> work(sourceLength);
    std::vector<uint8_t> stage;
    uint32_t bestLength = sourceLength;
    uint8_t bestType = 0;
    for (uint32_t i = 0; i < codecCount; ++i) {
        const uint8_t type = codecs[i].type;
        uint32_t m = 0;
        bool ok;
        if (type == CODEC_SPARSE_ZLIB || type == CODEC_SPARSE_BZIP2) {
            stage.resize(sourceLength);
            uint32_t first = 0;
            // From 1000 source bytes the sparse stage may keep at most 998, and the second stage
            // then at most 996, or 997 with the mask byte. If the sparse stage fails, the second
            // does not run and this codec is passed over.
            ok = RunStage(*FindCodec(CODEC_SPARSE), stage.data(), &first, source, sourceLength, codecs[i].level) &&
                 RunStage(*FindCodec(type == CODEC_SPARSE_ZLIB ? CODEC_ZLIB : CODEC_BZIP2), work.data() + 1, &m,
                          stage.data(), first, codecs[i].level);
        } else {
            ok = RunStage(*FindCodec(type), work.data() + 1, &m, source, sourceLength, codecs[i].level);
        }
        if (ok && m + 1 <= bestLength) {
            // Equal totals: the later codec replaces the earlier one.
            work[0] = type;
            bestLength = m + 1;
            bestType = type;
            // Swapping keeps the winner without a copy. After the first win `work` is the empty
            // vector that `best` used to be, so it needs its size back before the next codec
            // writes into it.
            best.swap(work);
            work.resize(sourceLength);
        }
    }
    if (bestType == 0) {
        if (destination != source && sourceLength != 0) {
            std::memmove(destination, source, sourceLength);
        }
        *destinationLength = sourceLength;
        return true;
    }
    // The destination may be the source, which every codec in the loop has to read, so nothing is
    // written there until the loop is over.
    std::memcpy(destination, best.data(), bestLength);
    *destinationLength = bestLength;
    *needsChecksum = !(bestType == CODEC_ZLIB || bestType == CODEC_BZIP2 || bestType == CODEC_LZMA);
    return true;
}

bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength) {
    const uint32_t capacity = *destinationLength;
    if (capacity < sourceLength || sourceLength == 0) {
        char message[128];
        Valdrex::String::PrintfArray(message, "%s - size error %u %u %u", "Decompress", capacity, sourceLength,
                                     capacity);
        Valdrex::RecordError(87, message, kComponent);
        return false;
    }
    if (sourceLength == capacity) {
        if (destination != source && sourceLength != 0) {
            std::memmove(destination, source, sourceLength);
        }
        // The length needs no update: it already equals the number of bytes copied.
        return true;
    }
    const uint8_t mask = source[0];
    uint8_t first;
    uint8_t second = 0;
    switch (mask) {
        case CODEC_ZLIB:
        case CODEC_PKWARE:
        case CODEC_BZIP2:
        case CODEC_LZMA:
        case CODEC_SPARSE:
            first = mask;
            break;
        // The stage applied last is undone first, so the sparse stage comes second here.
        case CODEC_SPARSE_ZLIB:
            first = CODEC_ZLIB;
            second = CODEC_SPARSE;
            break;
        case CODEC_SPARSE_BZIP2:
            first = CODEC_BZIP2;
            second = CODEC_SPARSE;
            break;
        default:
            Valdrex::RecordError(mask, "System_VComp::Decompress - Unrecognized Compression Type", kComponent);
            return false;
    }
    const uint8_t* in = source + 1;
    const uint32_t inLength = sourceLength - 1;
    // Tested against the full capacity, because the decoded size is not known yet.
    const bool overlap = Overlaps(destination, capacity, source, sourceLength);
    if (second == 0 && !overlap) {
        uint32_t length = capacity;
        if (!DecodeStage(first, destination, &length, in, inLength)) {
            return false;
        }
        *destinationLength = length;
        return true;
    }
    // Holds either the moved input, which is shorter than the capacity, or the output of the first
    // of two stages.
    WorkArea area(capacity);
    if (area.data() == nullptr) {
        return false;
    }
    uint32_t length = capacity;
    if (second == 0) {
        // In place: the input moves to the work area first.
        std::memcpy(area.data(), in, inLength);
        if (!DecodeStage(first, destination, &length, area.data(), inLength)) {
            return false;
        }
    } else {
        // The source is read to its end before the destination is written, so an overlap needs no
        // extra copy in this branch.
        if (!DecodeStage(first, area.data(), &length, in, inLength)) {
            return false;
        }
        const uint32_t middle = length;
        // The first stage left its own output size in `length`; the second needs the destination's
        // room there.
        length = capacity;
        if (!DecodeStage(second, destination, &length, area.data(), middle)) {
            return false;
        }
    }
    *destinationLength = length;
    return true;
}

bool GrowingOutput::Grow() {
    const std::size_t size = m_bytes->size();
    if (size >= m_limit) {
        return false;
    }
    constexpr std::size_t kFirstGrowth = 64 * 1024;
    // Doubles from 64 KiB and clips to the limit. With a limit of 200000 an empty vector goes to
    // 65536, 131072 and 200000 bytes, and the next call answers false.
    m_bytes->resize(std::min<std::size_t>(m_limit, std::max(kFirstGrowth, 2 * size)));
    return true;
}

namespace {

bool DecodeGrowing(uint8_t mask, std::vector<uint8_t>* out, uint32_t limit, const uint8_t* in, uint32_t inLength) {
    // Sparse data declares its length up front, so the vector can be sized at once instead of
    // growing.
    if (mask == CODEC_SPARSE) {
        return SparseDecompressInto(out, limit, in, inLength);
    }
    GrowingOutput grown(out, limit);
    bool ok = false;
    switch (mask) {
        case CODEC_ZLIB:
            ok = ZlibDecompressGrowing(&grown, in, inLength);
            break;
        case CODEC_PKWARE:
            ok = PkwareDecompressGrowing(&grown, in, inLength);
            break;
        case CODEC_BZIP2:
            ok = Bzip2DecompressGrowing(&grown, in, inLength);
            break;
        case CODEC_LZMA:
            ok = LzmaDecompressGrowing(&grown, in, inLength);
            break;
        default:
            break;
    }
    // Grow enlarges the vector ahead of the data, so its size is not the decoded count before this
    // call. DecompressGrowing passes middle.size() on as the next stage's input length.
    grown.Finish();
    return ok;
}

}  // namespace

bool DecompressGrowing(std::vector<uint8_t>* out, uint32_t expected, const uint8_t* source, uint32_t sourceLength) {
    out->clear();
    if (expected < sourceLength || sourceLength == 0) {
        char message[128];
        Valdrex::String::PrintfArray(message, "%s - size error %u %u %u", "Decompress", expected, sourceLength,
                                     expected);
        Valdrex::RecordError(87, message, kComponent);
        return false;
    }
    if (sourceLength == expected) {
        out->assign(source, source + sourceLength);
        return true;
    }
    const uint8_t mask = source[0];
    const uint8_t* in = source + 1;
    const uint32_t inLength = sourceLength - 1;
    switch (mask) {
        case CODEC_ZLIB:
        case CODEC_PKWARE:
        case CODEC_BZIP2:
        case CODEC_LZMA:
        case CODEC_SPARSE:
            return DecodeGrowing(mask, out, expected, in, inLength);
        case CODEC_SPARSE_ZLIB:
        case CODEC_SPARSE_BZIP2: {
            // A kept sparse stage is shorter than its input, so the
            // intermediate is bounded by the expected size as well.
            std::vector<uint8_t> middle;
            if (!DecodeGrowing(mask == CODEC_SPARSE_ZLIB ? CODEC_ZLIB : CODEC_BZIP2, &middle, expected, in, inLength)) {
                return false;
            }
            return DecodeGrowing(CODEC_SPARSE, out, expected, middle.data(), static_cast<uint32_t>(middle.size()));
        }
        default:
            Valdrex::RecordError(mask, "System_VComp::Decompress - Unrecognized Compression Type", kComponent);
            return false;
    }
}

// Goes straight to the decoder: the first byte is already data, and a source as long as `expected`
// is not taken for a stored block.
bool ExplodeGrowing(std::vector<uint8_t>* out, uint32_t expected, const uint8_t* source, uint32_t sourceLength) {
    return DecodeGrowing(CODEC_PKWARE, out, expected, source, sourceLength);
}

}  // namespace System_VComp
