/*
 * Fixes the results of the name hashes, the table cipher and the file key with known values and
 * with relations between calls. HashName is the base: NameHashPair joins two of its results, and
 * FileKey starts from the hash of a bare file name. The cipher tests work on plain buffers and
 * need no archive.
 */
#include "archive/crypt/cipher_constants.h"
#include "archive/crypt/file_key.h"
#include "archive/crypt/name_hash.h"
#include "archive/crypt/table_cipher.h"
#include "archive/table/block_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Pins the values our archives are written with: a change here makes every
// archive written before unreadable.
TEST(NameHash, KnownNamesGiveTheChosenValues) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t expect;
    };
    const Case cases[] = {
        {"(listfile)", HASH_TYPE_INDEX, 0x82115BF9u},
        {"(listfile)", HASH_TYPE_NAME_A, 0x1EBA3A84u},
        {"(listfile)", HASH_TYPE_NAME_B, 0x55F803C0u},
        {"(listfile)", HASH_TYPE_FILE_KEY, 0x040E6407u},
        {"Agent\\Agent.app", HASH_TYPE_NAME_A, 0x23A1FEBCu},
        {"", HASH_TYPE_NAME_B, Cipher::kHashSeed1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashName(c.name, c.type), c.expect) << c.name << " type " << c.type;
    }
    // A null name hashes like an empty one: no character is mixed in and the seed comes back
    // unchanged.
    EXPECT_EQ(HashName(nullptr, 1), Cipher::kHashSeed1);
}

TEST(NameHash, FoldsCaseAndSeparatorsOnly) {
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(HashName("A/b", type), HashName("a\\B", type)) << type;
        EXPECT_NE(HashName("A/b", type), HashName("A/c", type)) << type;
        // Bytes above 127 are hashed as they are, not folded.
        EXPECT_NE(HashName("\xC4", type), HashName("\xE4", type)) << type;
    }
    for (const char* name : {"", "x", "(listfile)", "small/d50/F5000.cfg", "Agent\\Agent.app/Contents"}) {
        // Type 1 fills the low half and type 2 the high half. Widening to 64 bits has to come
        // before the shift, because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(NameHashPair(name), uint64_t{HashName(name, 1)} | (uint64_t{HashName(name, 2)} << 32)) << name;
    }
    EXPECT_EQ(NameHashPair(nullptr), uint64_t{Cipher::kHashSeed1} | (uint64_t{Cipher::kHashSeed1} << 32));
}

// Four different hashes of one name show that the type really takes part in the result.
TEST(NameHash, TypesAreIndependent) {
    std::set<uint32_t> seen;
    for (uint32_t type = 0; type < 4; ++type) {
        seen.insert(HashName("units\\human\\footman.mdx", type));
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(TableCipher, RoundTripLeavesTheTailAlone) {
    for (uint32_t key : {0u, 1u, Cipher::kHashTableKey, 0xFFFFFFFFu}) {
        // Ten bytes are two whole 32-bit words and a tail of two, which the cipher must leave as
        // it is. The values wrap at 256, so the tail holds 41 and 78.
        uint8_t buffer[10];
        for (int i = 0; i < 10; ++i) {
            buffer[i] = static_cast<uint8_t>(i * 37 + 1);
        }
        uint8_t original[10];
        std::memcpy(original, buffer, sizeof buffer);
        EncipherBlock(buffer, sizeof buffer, key);
        EXPECT_NE(std::memcmp(buffer, original, 8), 0) << key;
        EXPECT_EQ(buffer[8], original[8]);
        EXPECT_EQ(buffer[9], original[9]);
        DecipherBlock(buffer, sizeof buffer, key);
        EXPECT_EQ(std::memcmp(buffer, original, sizeof buffer), 0) << key;
    }
}

TEST(TableCipher, WordsDependOnEarlierPlainWords) {
    // Changing the first plain word changes every later cipher word: the
    // running value is advanced with the plain text.
    std::vector<uint8_t> a(64, 0), b(64, 0);
    b[0] = 1;
    EncipherBlock(a.data(), a.size(), 7);
    EncipherBlock(b.data(), b.size(), 7);
    // Word 0 is left out because its own plain text differs, which would prove nothing about the
    // value carried forward.
    for (std::size_t word = 1; word < 16; ++word) {
        EXPECT_NE(std::memcmp(&a[word * 4], &b[word * 4], 4), 0) << word;
    }
}

TEST(TableCipher, DecipheringWithTheWrongKeyGarbles) {
    std::vector<uint8_t> data(32, 0x5A);
    std::vector<uint8_t> copy = data;
    EncipherBlock(data.data(), data.size(), Cipher::kBlockTableKey);
    DecipherBlock(data.data(), data.size(), Cipher::kHashTableKey);
    EXPECT_NE(data, copy);
}

TEST(FileKey, BaseNameAndPositionAdjustment) {
    EXPECT_STREQ(BaseName("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(BaseName("plain"), "plain");
    EXPECT_STREQ(BaseName("dir\\"), "");
    // Only the part behind the last separator is hashed, so the directory has no influence on the
    // key.
    const uint32_t plain = HashName("c.txt", HASH_TYPE_FILE_KEY);
    // Without the adjust flag the three numbers are ignored.
    EXPECT_EQ(FileKey("a\\b\\c.txt", BLOCK_FLAG_ENCRYPTED, 0x1000, 0x200, 77), plain);
    // The sum is taken before the exclusive or: 0x1000 - 0x200 adds 0xE00 to the hash, and 77 is
    // applied to that result.
    EXPECT_EQ(FileKey("a\\b\\c.txt", BLOCK_FLAG_ENCRYPTED | BLOCK_FLAG_KEY_ADJUSTED, 0x1000, 0x200, 77),
              (plain + 0x1000u - 0x200u) ^ 77u);
    // 32-bit arithmetic: positions above 4 GiB wrap.
    EXPECT_EQ(FileKey("c.txt", BLOCK_FLAG_KEY_ADJUSTED, 0x100000010ull, 0, 0), plain + 0x10u);
}

}  // namespace
