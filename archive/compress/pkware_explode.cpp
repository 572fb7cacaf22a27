/*
 * Decodes implode data in a loop that pulls bytes from an input callback, turns their bits into
 * literals and matches, and collects the result in a 4,096-byte ring that also serves as match
 * history. The ring goes to the output callback each time it fills, and what remains goes out at
 * the end. The code tables are built and checked at compile time, so the changing state lives in
 * one Exploder per call. The fixed-buffer and growing variants share ReadWhole as input and differ
 * in their output callback.
 */
#include "archive/compress/pkware_explode.h"

#include "archive/compress/library_codecs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace System_VComp {

namespace {

constexpr int kMaxBits = 13;
constexpr uint32_t kWindowBytes = 4096;

// The format's code lengths, run-length packed: each byte is a code length
// in its low four bits and a repeat count minus one in its high four bits.
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,   7,   28,  7,   188, 13,  76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,   23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22,  7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11,  7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13,  12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// Symbols 0 and 1 mean lengths 3 and 2; from symbol 2 on the ranges join without gaps, so symbol 8
// covers 10 to 11 and symbol 9 covers 12 to 15. Symbol 15 reaches 264 + 255 = 519, the end mark,
// which leaves 518 as the longest match.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Canonical decoding table: codes per length and symbols ordered by code.
struct Huffman {
    std::array<int16_t, kMaxBits + 1> count{};
    std::array<int16_t, 256> symbol{};
    int symbols = 0;
    int kraftLeft = 0;  // 0 for a complete code
};

// Unpacks the lengths (a byte 0x23 means length 3, three times), counts the codes of each length,
// then places the symbols by length and, within a length, by ascending value. Decode relies on
// that order. A length above kMaxBits would index past count, which stops the build when the table
// is evaluated at compile time.
template <std::size_t N>
constexpr Huffman MakeHuffman(const uint8_t (&packed)[N]) {
    Huffman h{};
    std::array<uint8_t, 256> length{};
    int n = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const int repeat = (packed[i] >> 4) + 1;
        for (int r = 0; r < repeat && n < 256; ++r) {
            length[n++] = static_cast<uint8_t>(packed[i] & 15);
        }
    }
    h.symbols = n;
    for (int s = 0; s < n; ++s) {
        h.count[length[s]]++;
    }
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        // Each further bit doubles the free code space and each code of that length takes one
        // place. Lengths 1, 2, 2 leave 2 - 1 = 1 and then 2 - 2 = 0, a complete code.
        left = left * 2 - h.count[len];
    }
    h.kraftLeft = left;
    std::array<int16_t, kMaxBits + 2> offset{};
    for (int len = 1; len <= kMaxBits; ++len) {
        offset[len + 1] = static_cast<int16_t>(offset[len] + h.count[len]);
    }
    for (int s = 0; s < n; ++s) {
        if (length[s] != 0) {
            h.symbol[offset[length[s]]++] = static_cast<int16_t>(s);
        }
    }
    return h;
}

constexpr Huffman kLiteralCode = MakeHuffman(kLiteralLengths);
constexpr Huffman kLengthCode = MakeHuffman(kLengthLengths);
constexpr Huffman kDistanceCode = MakeHuffman(kDistanceLengths);
// With complete codes every bit pattern meets a symbol within kMaxBits bits, so Decode can fail
// only when the input ends. Run depends on this when it answers EXPLODE_INPUT_ENDED for a failed
// Decode.
static_assert(kLiteralCode.symbols == 256 && kLiteralCode.kraftLeft == 0, "literal code is complete");
static_assert(kLengthCode.symbols == 16 && kLengthCode.kraftLeft == 0, "length code is complete");
static_assert(kDistanceCode.symbols == 64 && kDistanceCode.kraftLeft == 0, "distance code is complete");

class Exploder {
public:
    Exploder(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext)
        : m_input(input), m_inputContext(inputContext), m_output(output), m_outputContext(outputContext) {}

    int Run() {
        int literalMode = 0;
        int dictionaryBits = 0;
        if (!Bits(8, &literalMode) || !Bits(8, &dictionaryBits)) {
            return EXPLODE_INPUT_ENDED;
        }
        if (literalMode > 1) {
            return EXPLODE_BAD_LITERAL_MODE;
        }
        if (dictionaryBits < 4 || dictionaryBits > 6) {
            return EXPLODE_BAD_DICTIONARY;
        }
        for (;;) {
            int flag = 0;
            if (!Bits(1, &flag)) {
                return EXPLODE_INPUT_ENDED;
            }
            if (flag != 0) {
                int symbol = 0;
                int extra = 0;
                if (!Decode(kLengthCode, &symbol) || !Bits(kLengthExtra[symbol], &extra)) {
                    return EXPLODE_INPUT_ENDED;
                }
                const int length = kLengthBase[symbol] + extra;
                if (length == 519) {
                    break;
                }
                // The largest distance is (63 << 6) + 63 + 1 = 4,096, exactly the ring's size; for
                // length 2 it is (63 << 2) + 3 + 1 = 256.
                const int shift = length == 2 ? 2 : dictionaryBits;
                int high = 0;
                int low = 0;
                if (!Decode(kDistanceCode, &high) || !Bits(shift, &low)) {
                    return EXPLODE_INPUT_ENDED;
                }
                const uint32_t distance = (static_cast<uint32_t>(high) << shift) + static_cast<uint32_t>(low) + 1;
                // Until the first full ring is handed over, m_fill is the count of bytes produced
                // so far, and a larger distance would reach places not yet written. After that the
                // whole ring holds history.
                if (m_firstWindow && distance > m_fill) {
                    return EXPLODE_DISTANCE_TOO_FAR;
                }
                for (int k = 0; k < length; ++k) {
                    // m_fill moves with each Put, so a match may read bytes it has just written:
                    // distance 1 with length 5 repeats the last byte five times. The mask wraps
                    // the unsigned difference into the ring, so fill 10 and distance 20 read index
                    // 4,086.
                    const uint8_t b = m_window[(m_fill - distance) & (kWindowBytes - 1)];
                    if (!Put(b)) {
                        return EXPLODE_OUTPUT_FAILED;
                    }
                }
            } else {
                int symbol = 0;
                const bool ok = literalMode != 0 ? Decode(kLiteralCode, &symbol) : Bits(8, &symbol);
                if (!ok) {
                    return EXPLODE_INPUT_ENDED;
                }
                if (!Put(static_cast<uint8_t>(symbol))) {
                    return EXPLODE_OUTPUT_FAILED;
                }
            }
        }
        // Put hands over full rings only, so the last piece of fewer than 4,096 bytes goes out
        // here.
        if (m_fill != 0 && m_output(m_outputContext, m_window, m_fill) != 0) {
            return EXPLODE_OUTPUT_FAILED;
        }
        return EXPLODE_OK;
    }

private:
    bool NextByte(uint32_t* byte) {
        if (m_left == 0) {
            m_left = m_input(m_inputContext, &m_in);
            if (m_left == 0 || m_in == nullptr) {
                m_left = 0;
                return false;
            }
        }
        *byte = *m_in++;
        --m_left;
        return true;
    }

    // Takes up to 8 bits, lowest first, loading new bytes above those still held, which never
    // makes more than 7 + 8 = 15. From 0xB5, three bits give 5 and leave 22. A need of 0 reads
    // nothing and gives 0, as length symbols without extra bits require.
    bool Bits(int need, int* out) {
        while (m_bitCount < need) {
            uint32_t byte = 0;
            if (!NextByte(&byte)) {
                return false;
            }
            m_bitBuffer |= byte << m_bitCount;
            m_bitCount += 8;
        }
        *out = static_cast<int>(m_bitBuffer & ((1u << need) - 1));
        m_bitBuffer >>= need;
        m_bitCount -= need;
        return true;
    }

    // Codes are sent with their bits inverted, first bit most significant.
    bool Decode(const Huffman& h, int* symbol) {
        int code = 0;
        int first = 0;
        int index = 0;
        // Here first is the lowest code of the current length and index its place in the symbol
        // table. Take one 1-bit and two 2-bit codes and the stream bits 0, 1, inverted to 1, 0: at
        // length 1 code 1 lies past the only code, at length 2 code 2 equals first and picks
        // symbol[1].
        for (int len = 1; len <= kMaxBits; ++len) {
            int bit = 0;
            if (!Bits(1, &bit)) {
                return false;
            }
            code |= bit ^ 1;
            const int count = h.count[len];
            if (code - first < count) {
                *symbol = h.symbol[index + (code - first)];
                return true;
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        // Complete codes never get here; count it as the end of good input.
        return false;
    }

    bool Put(uint8_t b) {
        m_window[m_fill++] = b;
        if (m_fill == kWindowBytes) {
            if (m_output(m_outputContext, m_window, kWindowBytes) != 0) {
                return false;
            }
            // Only the position restarts; the bytes stay in the ring, where later matches can
            // still reach them.
            m_fill = 0;
            m_firstWindow = false;
        }
        return true;
    }

    ExplodeInput m_input;
    void* m_inputContext;
    ExplodeOutput m_output;
    void* m_outputContext;
    const uint8_t* m_in = nullptr;
    uint32_t m_left = 0;
    uint32_t m_bitBuffer = 0;
    int m_bitCount = 0;
    uint8_t m_window[kWindowBytes] = {};
    uint32_t m_fill = 0;
    bool m_firstWindow = true;
};

struct BufferSource {
    const uint8_t* data;
    uint32_t length;
};

struct BufferSink {
    uint8_t* data;
    uint32_t capacity;
    uint32_t used;
};

uint32_t ReadWhole(void* context, const uint8_t** data) {
    auto* source = static_cast<BufferSource*>(context);
    *data = source->data;
    const uint32_t length = source->length;
    source->length = 0;
    return length;
}

int WriteBounded(void* context, const uint8_t* data, uint32_t length) {
    auto* sink = static_cast<BufferSink*>(context);
    // The used count never passes the capacity, so the difference cannot wrap. An exact fit is
    // accepted, and a piece that is too long is refused whole.
    if (length > sink->capacity - sink->used) {
        return 1;
    }
    std::memcpy(sink->data + sink->used, data, length);
    sink->used += length;
    return 0;
}

int WriteGrowing(void* context, const uint8_t* data, uint32_t length) {
    auto* out = static_cast<GrowingOutput*>(context);
    // One piece may need several growths: with 1,000 bytes free, a piece of 4,096 is copied as
    // 1,000 first and the rest after Grow.
    while (length > 0) {
        if (out->FreeBytes() == 0 && !out->Grow()) {
            return 1;
        }
        const uint32_t take = std::min(length, out->FreeBytes());
        std::memcpy(out->Free(), data, take);
        out->Produced(take);
        data += take;
        length -= take;
    }
    return 0;
}

}  // namespace

int PkwareExplode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext) {
    Exploder exploder(input, inputContext, output, outputContext);
    return exploder.Run();
}

bool PkwareExplodeBuffer(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    BufferSource in{source, sourceLength};
    BufferSink out{destination, *length, 0};
    // A failure leaves *length as it was, although full rings may already be in the destination.
    // Input behind the end code is ignored.
    if (PkwareExplode(ReadWhole, &in, WriteBounded, &out) != EXPLODE_OK) {
        return false;
    }
    *length = out.used;
    return true;
}

bool PkwareDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    return PkwareExplodeBuffer(destination, length, source, sourceLength);
}

bool PkwareDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength) {
    BufferSource in{source, sourceLength};
    return PkwareExplode(ReadWhole, &in, WriteGrowing, out) == EXPLODE_OK;
}

}  // namespace System_VComp
