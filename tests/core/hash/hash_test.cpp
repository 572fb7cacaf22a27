/*
 * Checks the hash, checksum, digest-text and bit-array helpers against published values, and
 * against a second route to the same answer where one exists: a buffer hashed whole and in pieces,
 * a CPU path and a portable one, words and their bytes. The tests share no data, but the choice of
 * SHA-1 path outlives a single call, so a guard object sets it and puts it back. Most comparisons
 * go through lower-case text, which makes a failed digest readable.
 */
#include "core/hash/bit_array.h"
#include "core/hash/hash_checksum.h"
#include "core/hash/hash_fnv.h"
#include "core/hash/hash_hex.h"
#include "core/hash/hash_lookup.h"
#include "core/hash/md5.h"
#include "core/hash/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex;

// Writes lower-case digits, high half of the byte first: 0xD4 gives 'd' (13) and then '4'. The
// expected digests must therefore be lower case too, unlike the text from Hex::FromDigest. Not
// using Hex here keeps a mistake there out of the MD5 and SHA-1 results.
std::string ToHex(const uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

TEST(HashMD5, Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 62-character input has no room left in its 64-byte block for the padding byte and the
    // 8-byte length, so the padding takes a second block. The 80-character input fills one block
    // and leaves 16 bytes for the next.
    for (const Case& c : cases) {
        uint8_t digest[16];
        Hash::MD5String(digest, c.input);
        EXPECT_EQ(ToHex(digest, 16), c.digest) << c.input;
        // The same input fed one byte at a time, with empty updates between.
        Hash::MD5Context context;
        Hash::MD5Init(&context);
        for (const char* p = c.input; *p != '\0'; ++p) {
            Hash::MD5Update(&context, p, 1);
            Hash::MD5Update(&context, p, 0);
        }
        Hash::MD5Final(&context, digest);
        EXPECT_EQ(ToHex(digest, 16), c.digest) << c.input;
    }
    // A null pointer is accepted when the length is 0 and gives the digest of no bytes.
    Hash::MD5Value empty = Hash::MD5Digest(nullptr, 0);
    char text[33];
    ASSERT_TRUE(Hex::FromDigest(empty.data(), text, sizeof text));
    EXPECT_STREQ(text, "D41D8CD98F00B204E9800998ECF8427E");
}

// Restores the CPU's own SHA-1 path when a test that forced the portable
// one ends, so that a repeated or later test sees the default.
struct PortableSHA1 {
    explicit PortableSHA1(bool portable) { Hash::SHA1ForcePortable(portable); }
    // Goes back to the default, not to the earlier setting, so an inner guard that ends would also
    // undo an outer one.
    ~PortableSHA1() { Hash::SHA1ForcePortable(false); }
};

TEST(HashSHA1, PublishedVectorsOnEveryPath) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte message needs 56 + 1 + 8 = 65 bytes with its padding, one more than a block. The
    // million bytes are exactly 15625 blocks, so there the padding is a block of its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (bool portable : {false, true}) {
        PortableSHA1 path(portable);
        // Just the portable round has a known answer; in the other one it depends on the CPU.
        if (portable) {
            EXPECT_FALSE(Hash::SHA1UsesShaInstructions());
        }
        for (const Case& c : cases) {
            uint8_t digest[20];
            Hash::SHA1(digest, c.input.data(), c.input.size());
            EXPECT_EQ(ToHex(digest, 20), c.digest) << c.input.size() << (portable ? " portable" : " default");
            // Uneven pieces cross the block boundary at every offset.
            Hash::SHA1Context context;
            Hash::SHA1Init(&context);
            // 997 is 15 * 64 + 37, and 37 is odd, so the starting offsets run through all 64
            // positions in a block. For the million bytes, 1003 full pieces cover 999991 and the
            // last one is cut to 9.
            for (std::size_t at = 0; at < c.input.size(); at += 997) {
                Hash::SHA1Update(&context, c.input.data() + at, std::min<std::size_t>(997, c.input.size() - at));
            }
            Hash::SHA1Final(&context, digest);
            EXPECT_EQ(ToHex(digest, 20), c.digest) << c.input.size() << (portable ? " portable" : " default");
        }
    }
}

// The CPU's path (where this machine has one) and the portable one agree on
// every length around the block and padding boundaries and on long runs.
TEST(HashSHA1, CpuAndPortablePathsAgree) {
    if (!Hash::SHA1UsesShaInstructions()) GTEST_SKIP() << "this CPU has no SHA instructions; only one path exists";
    std::vector<uint8_t> data(70000);
    // A xorshift sequence with a fixed start, so a failing length fails again on the next run. The
    // start must not be 0, because shifts and xors would keep it there.
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {1023, 1024, 4097, 65536, 70000});
    for (std::size_t n : lengths) {
        uint8_t fast[20], slow[20];
        Hash::SHA1(fast, data.data(), n);
        {
            // The inner scope ends the guard before the next round, which needs the CPU's path
            // again for its fast digest.
            PortableSHA1 path(true);
            Hash::SHA1(slow, data.data(), n);
        }
        EXPECT_EQ(ToHex(fast, 20), ToHex(slow, 20)) << n;
    }
}

TEST(HashFNV, PublishedValuesAndVariants) {
    EXPECT_EQ(Hash::FNV1a32("", Hash::kFNV32Basis), 0x811C9DC5u);
    // Null counts as no bytes, which leaves the 64-bit starting value unchanged.
    EXPECT_EQ(Hash::FNV1a64(nullptr), 0xCBF29CE484222325ull);
    EXPECT_EQ(Hash::FNV1a32("a", Hash::kFNV32Basis), 0xE40C292Cu);
    EXPECT_EQ(Hash::FNV1a32("foobar", Hash::kFNV32Basis), 0xBF9CF968u);
    EXPECT_EQ(Hash::FNV1a64("a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(Hash::FNV1a64("foobar"), 0x85944171F73967E8ull);
    // FNV-1 multiplies first and then xors, the reverse of FNV-1a. Here the basis times the prime
    // is 0x050C5D1F, and xor with 'a' (0x61) gives 0x050C5D7E.
    EXPECT_EQ(Hash::FNV1_32("a", Hash::kFNV32Basis), 0x050C5D7Eu);
    EXPECT_EQ(Hash::FNV1a64NoCase("Policy-Key"), Hash::FNV1a64NoCase("POLICY-key"));
    // Fixes the direction of the folding: letters become upper case. The comparison above would
    // also hold for lower case, but the hash values would differ.
    EXPECT_EQ(Hash::FNV1a64NoCase("abc"), Hash::FNV1a64("ABC"));
    EXPECT_EQ(Hash::HashStringNoCase("Exit"), Hash::HashString("EXIT"));
    EXPECT_EQ(Hash::FNV1a64Buffer("ab", 2, Hash::kFNV64Basis), Hash::FNV1a64("ab"));
    EXPECT_EQ(Hash::StringHash()(uint32_t{1234}), 1234u);
}

TEST(HashLookup3, JenkinsSelfTestValues) {
    const char* text = "Four score and seven years ago";
    EXPECT_EQ(Hash::HashLittle("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(Hash::HashLittle(text, 30, 0), 0x17770551u);
    EXPECT_EQ(Hash::HashLittle(text, 30, 1), 0xCD628161u);

    // Both seeds are added to the starting state, and c gets b once more. With length 0 nothing is
    // mixed after that, so the third row can be followed by hand: 0xDEADBEEF + 0xDEADBEEF wraps to
    // 0xBD5B7DDE, which is b, and adding 0xDEADBEEF again gives c = 0x9C093CCD.
    struct Pair {
        const char* key;
        std::size_t length;
        uint32_t c, b;          // in
        uint32_t expectC, expectB;  // out
    };
    const Pair pairs[] = {
        {"", 0, 0, 0, 0xDEADBEEFu, 0xDEADBEEFu},
        {"", 0, 0, 0xDEADBEEFu, 0xBD5B7DDEu, 0xDEADBEEFu},
        {"", 0, 0xDEADBEEFu, 0xDEADBEEFu, 0x9C093CCDu, 0xBD5B7DDEu},
        {text, 30, 0, 0, 0x17770551u, 0xCE7226E6u},
        {text, 30, 0, 1, 0xE3607CAEu, 0xBD371DE4u},
        {text, 30, 1, 0, 0xCD628161u, 0x6CBEA4B3u},
    };
    for (const Pair& p : pairs) {
        // Lookup3 replaces the seeds with its results, so it works on copies and the messages can
        // still print the seeds.
        uint32_t c = p.c, b = p.b;
        Hash::Lookup3(p.key, p.length, &c, &b);
        EXPECT_EQ(c, p.expectC) << p.length << " " << p.c << " " << p.b;
        EXPECT_EQ(b, p.expectB) << p.length << " " << p.c << " " << p.b;
    }
}

TEST(HashLookup3, WordAndByteOrderFormsAgree) {
    // hashword over n words equals hashlittle over their little-endian bytes
    // and hashbig over their big-endian bytes, for every tail length.
    for (std::size_t count = 0; count <= 7; ++count) {
        std::vector<uint32_t> words;
        std::vector<uint8_t> little, big;
        for (std::size_t i = 0; i < count; ++i) {
            // The four bytes of a word differ, so a wrong byte order changes the hash. The first
            // word is 0xA4A7A6A1: little receives A1 A6 A7 A4 and big receives A4 A7 A6 A1.
            uint32_t w = 0x01020304u * static_cast<uint32_t>(i + 1) ^ 0xA5A5A5A5u;
            words.push_back(w);
            for (int k = 0; k < 4; ++k) little.push_back(static_cast<uint8_t>(w >> (8 * k)));
            for (int k = 3; k >= 0; --k) big.push_back(static_cast<uint8_t>(w >> (8 * k)));
        }
        const uint32_t seed = 0x1234u;
        uint32_t expect = Hash::HashWord(words.data(), count, seed);
        EXPECT_EQ(Hash::HashLittle(little.data(), little.size(), seed), expect) << count;
        EXPECT_EQ(Hash::HashBig(big.data(), big.size(), seed), expect) << count;
        uint32_t c = seed, b = 7, c2 = seed, b2 = 7;
        Hash::HashWord2(words.data(), count, &c, &b);
        Hash::Lookup3(little.data(), little.size(), &c2, &b2);
        EXPECT_EQ(c, c2);
        EXPECT_EQ(b, b2);
    }
    // Lookup2NoCase folds to lower case, the opposite of the FNV forms.
    EXPECT_EQ(Hash::Lookup2NoCase("MiXeD Key", 3), Hash::Lookup2("mixed key", 3));
    EXPECT_NE(Hash::Lookup2("abc", 0), Hash::Lookup2("abd", 0));
}

TEST(HashHex, DigestTextRoundTripAndBounds) {
    const uint8_t digest[16] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54,
                                0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x0F, 0xF0, 0xFF};
    char text[40];
    // The fill makes a write visible: 32 digits and the terminator need 33 bytes, and a refused
    // call must leave the buffer as it was.
    std::memset(text, 'X', sizeof text);
    EXPECT_FALSE(Hex::FromDigest(digest, text, 32));
    EXPECT_EQ(text[0], 'X');
    ASSERT_TRUE(Hex::FromDigest(digest, text, 33));
    EXPECT_STREQ(text, "0001ABCDEF1032547698BADCFE0FF0FF");

    uint8_t back[16];
    // Success returns the output pointer and failure returns null; digits of either case are
    // accepted.
    EXPECT_EQ(Hex::ToDigest(back, "0001abcdef1032547698BADCFE0ff0FF", 32), back);
    EXPECT_EQ(std::memcmp(back, digest, 16), 0);

    // Never reads past the given length, and rejects what is not a digest.
    uint8_t untouched[16] = {};
    // Exactly 31 characters with no terminator, so reading a 32nd would leave the array.
    const char cut[31] = {'0', '0', '0', '1', 'a', 'b', 'c', 'd', 'e', 'f', '1', '0', '3', '2', '5', '4',
                          '7', '6', '9', '8', 'b', 'a', 'd', 'c', 'f', 'e', '0', 'f', 'f', '0', 'f'};
    EXPECT_EQ(Hex::ToDigest(untouched, cut, sizeof cut), nullptr);
    EXPECT_EQ(Hex::ToDigest(untouched, "0001abcdef1032547698badcfe0ff0fG", 32), nullptr);
    EXPECT_EQ(Hex::ToDigest(untouched, nullptr, 32), nullptr);
    // The bad 'G' came last, after 31 good digits, so this also shows that a rejected text leaves
    // no partly written digest.
    for (uint8_t b : untouched) EXPECT_EQ(b, 0);
}

TEST(HashChecksum, KnownValuesAndNullBuffers) {
    EXPECT_EQ(Checksum::Crc32("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(Checksum::Adler32("Wikipedia", 9, 1), 0x11E60398u);
    EXPECT_EQ(Checksum::Crc32("56789", 5, Checksum::Crc32("1234", 4, 0)), 0xCBF43926u) << "continues";
    // The last argument is the length of the second piece. Both sums started from 1, so one is
    // taken off: the low halves 405 and 516 give 920, which is 0x398.
    EXPECT_EQ(Checksum::Adler32Combine(Checksum::Adler32("Wiki", 4, 1), Checksum::Adler32("pedia", 5, 1), 5),
              0x11E60398u);
    // A null buffer answers zlib's initial value, whatever was running.
    EXPECT_EQ(Checksum::Crc32(nullptr, 9, 0xCBF43926u), 0u);
    EXPECT_EQ(Checksum::Adler32(nullptr, 9, 0x11E60398u), 1u);
}

TEST(BitArray, LeadingBitsCountsAndSpans) {
    uint8_t bytes[9];
    std::memset(bytes, 0xFF, 8);
    bytes[8] = 0x00;
    EXPECT_TRUE(BitArray::TestLeadingBits(bytes, 9, 63)) << "one whole word";
    EXPECT_FALSE(BitArray::TestLeadingBits(bytes, 9, 64)) << "also bit 0 of the next byte";
    bytes[8] = 0x01;
    EXPECT_TRUE(BitArray::TestLeadingBits(bytes, 9, 64));
    EXPECT_TRUE(BitArray::TestLeadingBits(bytes, 9, 7));
    EXPECT_FALSE(BitArray::TestLeadingBits(bytes, 9, 72)) << "bit beyond the bytes";
    // 0xEF clears bit 4 of byte 2, which is bit 2 * 8 + 4 = 20 counted from the low end. The last
    // argument names the final bit tested, so 19 passes and 20 fails.
    bytes[2] = 0xEF;
    EXPECT_FALSE(BitArray::TestLeadingBits(bytes, 9, 63));
    EXPECT_TRUE(BitArray::TestLeadingBits(bytes, 9, 19));
    EXPECT_FALSE(BitArray::TestLeadingBits(bytes, 9, 20));

    BitArray bits;
    // 70 bits round up to 9 bytes, whose last two bits lie outside the array.
    ASSERT_TRUE(bits.Init(70));
    EXPECT_EQ(bits.ByteCount(), 9u);
    bits.Set(0);
    bits.Set(69);
    bits.Set(70);  // outside: ignored
    EXPECT_TRUE(bits.Test(69));
    EXPECT_FALSE(bits.Test(70));
    EXPECT_EQ(bits.CountSetBits(), 2u);
    bits.Clear(0);
    EXPECT_EQ(bits.CountSetBits(), 1u);
    // A span covers whole bytes: starting at bit 7 it takes in all of byte 0, so its address is
    // that of the data.
    BitArray::Span span = bits.ByteSpan(7, 17);
    EXPECT_EQ(span.firstByte, 0u);
    EXPECT_EQ(span.byteCount, 3u);
    EXPECT_EQ(span.address, bits.Data());
    bits.ClearAll();
    EXPECT_EQ(bits.CountSetBits(), 0u);

    int released = 0;
    uint8_t storage[2] = {0xFF, 0x03};
    BitArray wrapped;
    // The callback captures nothing and reaches the counter through the pointer given to Wrap, not
    // through the storage.
    wrapped.Wrap(storage, 10, &released, [](void* block) { ++*static_cast<int*>(block); });
    EXPECT_TRUE(wrapped.TestLeadingBits(9));
    wrapped.Release();
    EXPECT_EQ(released, 1);
}

}  // namespace
