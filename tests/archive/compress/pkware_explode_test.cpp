/*
 * Checks the PKWARE exploder against implode streams written bit by bit, so the expected text
 * comes from the test itself and not from a matching compressor. A written stream is two header
 * bytes, then literals and matches, then the end mark, after which Bytes hands it over. Some tests
 * use the buffer interface, which answers yes or no; others use the callback interface, whose
 * result code tells failures apart. There GiveAll feeds the whole stream in one piece, and Take
 * gathers the output or refuses it.
 */
#include "archive/compress/pkware_explode.h"
#include "archive/compress/vcomp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace System_VComp;

// Writes implode streams by hand: bits least significant first, Huffman
// codes (the format's canonical codes, built here from its published code
// lengths) sent inverted, first bit most significant.
class StreamWriter {
public:
    StreamWriter(int literalMode, int dictionaryBits) {
        m_bytes.push_back(static_cast<uint8_t>(literalMode));
        m_bytes.push_back(static_cast<uint8_t>(dictionaryBits));
        m_dictionaryBits = dictionaryBits;
        m_literalMode = literalMode;
    }

    void Literal(uint8_t c) {
        Bits(0, 1);
        if (m_literalMode == 1) {
            Code(LiteralCodes()[c]);
        } else {
            Bits(c, 8);
        }
    }

    // A one bit announces the match, then come length code, extra bits, distance code and raw
    // distance bits. Length 300 takes symbol 15 with base 264 and sends 36 in 8 extra bits.
    void Match(int length, int distance) {
        Bits(1, 1);
        int symbol = 15;
        while (kBase[symbol] > length) {
            --symbol;
        }
        Code(LengthCodes()[symbol]);
        Bits(length - kBase[symbol], kExtra[symbol]);
        // Distances go out less one, split into a coded high part and raw low bits. Distance 1023
        // with 4 dictionary bits becomes 1022: code 63 and raw 14. Length 2 has just 2 raw bits,
        // so the 64 codes reach no further than 256 bytes back.
        const int shift = length == 2 ? 2 : m_dictionaryBits;
        const int d = distance - 1;
        Code(DistanceCodes()[d >> shift]);
        Bits(d & ((1 << shift) - 1), shift);
    }

    // Length 519 is 264 plus 255, the largest value the extra bits can hold, and the format reads
    // it as the end. That leaves 518 as the longest real match.
    void End() { Match(519, 1); }

    // Works on a copy and pads the unfinished byte with zero bits, so the writer keeps its state
    // and Bytes can be called again.
    std::vector<uint8_t> Bytes() {
        std::vector<uint8_t> out = m_bytes;
        if (m_count > 0) {
            out.push_back(static_cast<uint8_t>(m_buffer));
        }
        return out;
    }

private:
    struct CodeBits {
        uint32_t code;
        int length;
    };

    static constexpr int kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
    static constexpr int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

    // A packed byte holds a code length in its low four bits and a repeat count less one in its
    // high four: 35 is 0x23, so three symbols of 3 bits. Codes then count up by length and, within
    // one length, by symbol number.
    static std::vector<CodeBits> Canonical(const std::vector<uint8_t>& packed) {
        std::vector<int> lengths;
        for (uint8_t p : packed) {
            for (int r = 0; r <= (p >> 4); ++r) {
                lengths.push_back(p & 15);
            }
        }
        std::vector<CodeBits> codes(lengths.size());
        uint32_t code = 0;
        for (int len = 1; len <= 13; ++len) {
            for (std::size_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == len) {
                    codes[s] = {code++, len};
                }
            }
            code <<= 1;
        }
        return codes;
    }
    static const std::vector<CodeBits>& LiteralCodes() {
        static const std::vector<CodeBits> codes = Canonical(
            {11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
             6,  55,  8,   23,  24,  12,  11,  7,  9,  11, 12, 6,  7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
             38, 7,   9,   8,   25,  11,  8,   11, 9,  12, 8,  12, 5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
             8,  7,   24,  10,  27,  44,  253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173});
        return codes;
    }
    static const std::vector<CodeBits>& LengthCodes() {
        static const std::vector<CodeBits> codes = Canonical({2, 35, 36, 53, 38, 23});
        return codes;
    }
    static const std::vector<CodeBits>& DistanceCodes() {
        static const std::vector<CodeBits> codes = Canonical({2, 20, 53, 230, 247, 151, 248});
        return codes;
    }

    // Sends the top bit first, each bit flipped: the 3-bit code 010 goes out as 1, 0, 1.
    void Code(const CodeBits& c) {
        for (int i = c.length - 1; i >= 0; --i) {
            Bits(((c.code >> i) & 1) ^ 1, 1);
        }
    }
    // Fills m_buffer from bit 0 up and empties it at 8 bits, so m_count stays within 0 to 7
    // between calls. A literal 'A' (0x41) after its zero flag bit gives the byte 0x82 and leaves
    // one bit waiting. A count of 0 writes nothing.
    void Bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            m_buffer |= ((value >> i) & 1) << m_count;
            if (++m_count == 8) {
                m_bytes.push_back(static_cast<uint8_t>(m_buffer));
                m_buffer = 0;
                m_count = 0;
            }
        }
    }

    std::vector<uint8_t> m_bytes;
    uint32_t m_buffer = 0;
    int m_count = 0;
    int m_dictionaryBits;
    int m_literalMode;
};

bool Explode(const std::vector<uint8_t>& stream, std::size_t capacity, std::string* out) {
    std::vector<uint8_t> buffer(capacity);
    uint32_t length = static_cast<uint32_t>(capacity);
    if (!PkwareExplodeBuffer(buffer.data(), &length, stream.data(), static_cast<uint32_t>(stream.size()))) {
        return false;
    }
    out->assign(buffer.begin(), buffer.begin() + length);
    return true;
}

struct PieceInput {
    const std::vector<uint8_t>* data;
    bool given = false;
};
uint32_t GiveAll(void* context, const uint8_t** data) {
    auto* in = static_cast<PieceInput*>(context);
    if (in->given) {
        return 0;
    }
    in->given = true;
    *data = in->data->data();
    return static_cast<uint32_t>(in->data->size());
}

// refuseCall counts calls from 0, so the default of -1 matches none and nothing is refused.
struct Collect {
    std::string text;
    int refuseCall = -1;
    int calls = 0;
};
int Take(void* context, const uint8_t* data, uint32_t length) {
    auto* c = static_cast<Collect*>(context);
    if (c->calls++ == c->refuseCall) {
        return 1;
    }
    c->text.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

int ExplodeResultOf(const std::vector<uint8_t>& stream, Collect* collect) {
    PieceInput in{&stream};
    return PkwareExplode(GiveAll, &in, Take, collect);
}

TEST(PkwareExplode, PublicVector) {
    std::string out;
    ASSERT_TRUE(Explode({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}, 64, &out));
    EXPECT_EQ(out, "AIAIAIAIAIAIA");
    // Through the dispatcher's mask byte too.
    std::vector<uint8_t> block = {CODEC_PKWARE, 0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    // The block is 9 bytes and the destination 13; with equal sizes Decompress would copy the
    // block unchanged instead of decoding it.
    std::vector<uint8_t> buffer(13);
    uint32_t length = 13;
    ASSERT_TRUE(Decompress(buffer.data(), &length, block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "AIAIAIAIAIAIA");
}

TEST(PkwareExplode, HandBuiltStreams) {
    for (int mode : {0, 1}) {
        for (int dict : {4, 5, 6}) {
            StreamWriter w(mode, dict);
            std::string expect;
            for (char c : std::string("Hello, hello")) {
                w.Literal(static_cast<uint8_t>(c));
                expect += c;
            }
            w.Match(2, 5);  // "he"... distance 5 from the end: "hello" -> "he"
            expect += expect.substr(expect.size() - 5, 2);
            // Twelve literals and two copied bytes make 14 so far, so distance 14 reaches back to
            // the very first byte.
            w.Match(10, 14);
            for (int k = 0; k < 10; ++k) {
                expect += expect[expect.size() - 14];
            }
            w.Match(300, 1);  // a run of the last byte
            expect += std::string(300, expect.back());
            // 4096 literals fill even the largest window, so the far match below has real bytes to
            // copy. Since 7 is odd, c * 7 runs through all 256 byte values and tries each literal
            // code.
            for (int c = 0; c < 256 * 16; ++c) {
                w.Literal(static_cast<uint8_t>(c * 7));
                expect += static_cast<char>(c * 7);
            }
            const int far = (1 << (dict + 6)) - 1;  // the window's reach
            w.Match(518, far);
            for (int k = 0; k < 518; ++k) {
                expect += expect[expect.size() - static_cast<std::size_t>(far)];
            }
            w.End();
            std::string out;
            ASSERT_TRUE(Explode(w.Bytes(), expect.size(), &out)) << mode << "/" << dict;
            EXPECT_EQ(out, expect) << mode << "/" << dict;
        }
    }
}

// 700 literals and 40 matches of 500 make 20700 bytes, about five times the 4096-byte window.
// Distance 650 is valid from the first match on, because 700 bytes are already out.
TEST(PkwareExplode, OutputLongerThanTheWindowCrossesFlushes) {
    StreamWriter w(0, 6);
    std::string expect;
    for (int i = 0; i < 700; ++i) {
        const uint8_t c = static_cast<uint8_t>('a' + i % 26);
        w.Literal(c);
        expect += static_cast<char>(c);
    }
    for (int i = 0; i < 40; ++i) {
        w.Match(500, 650);
        for (int k = 0; k < 500; ++k) {
            expect += expect[expect.size() - 650];
        }
    }
    w.End();
    Collect collect;
    ASSERT_EQ(ExplodeResultOf(w.Bytes(), &collect), EXPLODE_OK);
    EXPECT_EQ(collect.text, expect);
    // Too small a destination fails rather than writing past it.
    std::string out;
    EXPECT_FALSE(Explode(w.Bytes(), expect.size() - 1, &out));
}

TEST(PkwareExplode, ErrorResults) {
    Collect c1;
    EXPECT_EQ(ExplodeResultOf({0x00, 0x07, 0x00}, &c1), EXPLODE_BAD_DICTIONARY);
    Collect c2;
    EXPECT_EQ(ExplodeResultOf({0x02, 0x04, 0x00}, &c2), EXPLODE_BAD_LITERAL_MODE);
    Collect c3;
    EXPECT_EQ(ExplodeResultOf({0x00, 0x04, 0x82, 0x24}, &c3), EXPLODE_INPUT_ENDED);
    Collect c4;
    EXPECT_EQ(ExplodeResultOf({}, &c4), EXPLODE_INPUT_ENDED);

    StreamWriter far(0, 4);
    far.Literal('x');
    // One byte is out, so distance 2 points before the start of the output.
    far.Match(3, 2);
    far.End();
    Collect c5;
    EXPECT_EQ(ExplodeResultOf(far.Bytes(), &c5), EXPLODE_DISTANCE_TOO_FAR);

    StreamWriter big(0, 4);
    big.Literal('x');
    for (int i = 0; i < 10; ++i) {
        big.Match(500, 1);
    }
    big.End();
    Collect refuse;
    refuse.refuseCall = 0;
    EXPECT_EQ(ExplodeResultOf(big.Bytes(), &refuse), EXPLODE_OUTPUT_FAILED);
}

}  // namespace
