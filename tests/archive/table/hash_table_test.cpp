/*
 * Tests the classic hash and block tables, from their raw bytes up to lookups by name in an
 * archive. Tables from a separate builder are parsed, deciphered and written back, which checks
 * the library against bytes it did not make. Further tests place entries by hand to pin down the
 * probe order and the locale rules. The last group works on a whole archive, where a table can be
 * rebuilt only with the help of the known names, since an entry holds hashes and not the name.
 */
#include "archive/crypt/cipher_constants.h"
#include "archive/crypt/name_hash.h"
#include "archive/crypt/table_cipher.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/archive_tables.h"
#include "archive/table/block_table.h"
#include "archive/table/hash_table.h"
#include "tests/archive/builder/archive_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// The index hash is not part of an entry, so an entry made here is found only if the caller puts
// it on the probe path that begins at StartOf.
HashEntry EntryFor(const char* name, uint16_t locale, uint8_t platform, uint32_t block) {
    HashEntry e;
    e.hashA = HashName(name, HASH_TYPE_NAME_A);
    e.hashB = HashName(name, HASH_TYPE_NAME_B);
    e.locale = locale;
    e.platform = platform;
    e.flags = 0;
    e.blockIndex = block;
    return e;
}

// The mask acts as a remainder only when n is a power of two, as the table sizes here are.
std::size_t StartOf(const char* name, std::size_t n) { return HashName(name, HASH_TYPE_INDEX) & (n - 1); }

TEST(HashTable, ParsesBuilderBytesAndClearsTheFlagsByte) {
    ArchiveTest::Builder builder;
    std::vector<uint8_t> bytes =
        builder.HashTableBytes(16, {{"a\\one.txt", 0, 0, 3}, {"b\\two.txt", 0x409, 1, 5}}, false);
    // Entries are 16 bytes long and byte 11 is the flags byte. A value other than zero is planted
    // to see that parsing drops it.
    bytes[16 * StartOf("a\\one.txt", 16) + 11] = 0x77;
    HashTable table;
    ASSERT_TRUE(ParseHashTable(bytes.data(), bytes.size(), 16, &table));
    EXPECT_FALSE(ParseHashTable(bytes.data(), bytes.size() - 1, 16, &table));
    // Parsed again so that the checks below do not rest on what the refused call left in the
    // table.
    ASSERT_TRUE(ParseHashTable(bytes.data(), bytes.size(), 16, &table));
    // The other case and the forward slash must lead to the same entry as the stored name.
    const int64_t one = LookupHashEntry(table, "A/ONE.TXT", 0, 0, false);
    ASSERT_GE(one, 0);
    EXPECT_EQ(table[static_cast<std::size_t>(one)].blockIndex, 3u);
    EXPECT_EQ(table[static_cast<std::size_t>(one)].flags, 0);
    EXPECT_EQ(LookupHashEntry(table, "b\\two.txt", 0x409, 1, false) >= 0, true);
    std::vector<uint8_t> written;
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[16 * i + 11] = 0;  // cleared in every entry, empty ones too
    }
    SerializeHashTable(table, &written);
    EXPECT_EQ(written, bytes);
}

// The builder enciphers with its own copy of the generated values; the
// library's key and cipher must read what it wrote.
TEST(HashTable, DeciphersATableTheBuilderEnciphered) {
    // Comparing the keys first shows a wrong key as such, and not merely as a failed lookup
    // further down.
    EXPECT_EQ(ArchiveTest::TestHashTableKey(), Cipher::kHashTableKey);
    EXPECT_EQ(ArchiveTest::TestBlockTableKey(), Cipher::kBlockTableKey);
    ArchiveTest::Builder builder;
    std::vector<uint8_t> bytes = builder.HashTableBytes(
        64, {{"Agent\\Agent.app", 0, 0, 1}, {"(listfile)", 0, 0, 2}, {"units\\a.mdx", 0x407, 0, 3}}, true);
    HashTable table;
    ASSERT_TRUE(ParseHashTable(bytes.data(), bytes.size(), 64, &table));
    // Parsing checks the length and not the contents, so enciphered bytes are accepted, but no
    // name can be found in them.
    EXPECT_EQ(LookupHashEntry(table, "(listfile)", 0, 0, true), -1);  // still enciphered
    DecipherBlock(bytes.data(), bytes.size(), Cipher::kHashTableKey);
    ASSERT_TRUE(ParseHashTable(bytes.data(), bytes.size(), 64, &table));
    const int64_t agent = LookupHashEntry(table, "agent/agent.app", 0, 0, true);
    ASSERT_GE(agent, 0);
    EXPECT_EQ(table[static_cast<std::size_t>(agent)].blockIndex, 1u);
    // This entry has locale 0 and is found for 0x407 only through the fallback. The next lookup
    // matches 0x407 exactly and needs none.
    EXPECT_GE(LookupHashEntry(table, "(listfile)", 0x407, 0, true), 0);
    EXPECT_GE(LookupHashEntry(table, "UNITS\\A.MDX", 0x407, 0, false), 0);
    std::vector<uint8_t> again;
    SerializeHashTable(table, &again);
    EncipherBlock(again.data(), again.size(), Cipher::kHashTableKey);
    // The expected bytes are built in the clear, because the flags bytes must be zeroed before
    // enciphering. Zeroing them afterwards would damage the enciphered data instead.
    std::vector<uint8_t> expect = builder.HashTableBytes(
        64, {{"Agent\\Agent.app", 0, 0, 1}, {"(listfile)", 0, 0, 2}, {"units\\a.mdx", 0x407, 0, 3}}, false);
    for (std::size_t i = 0; i < 64; ++i) {
        expect[16 * i + 11] = 0;
    }
    EncipherBlock(expect.data(), expect.size(), Cipher::kHashTableKey);
    EXPECT_EQ(again, expect);
}

TEST(HashTable, LocaleAndPlatformRules) {
    const char* name = "units\\file.dat";
    struct Case {
        const char* label;
        std::vector<HashEntry> chain;  // placed from the start index on
        bool fallback;
        int expectPosition;  // index in the chain, -1 none
    };
    // The lookups ask for locale 0x409 and platform 2. A field of an entry suits if it is equal or
    // 0, and an entry where both are equal ends the search. One that suits only through a 0 needs
    // the fallback, and a later one replaces an earlier one, so {0x409, 0} wins over {0, 0} before
    // it.
    const Case cases[] = {
        {"neutral only with fallback", {EntryFor(name, 0, 0, 1)}, false, -1},
        {"neutral with fallback", {EntryFor(name, 0, 0, 1)}, true, 0},
        {"other locale never", {EntryFor(name, 0x407, 0, 1)}, true, -1},
        {"exact at once", {EntryFor(name, 0x409, 2, 1), EntryFor(name, 0, 0, 2)}, false, 0},
        {"exact beats an earlier neutral", {EntryFor(name, 0, 0, 1), EntryFor(name, 0x409, 2, 2)}, true, 1},
        {"last neutral wins", {EntryFor(name, 0, 0, 1), EntryFor(name, 0x409, 0, 2)}, true, 1},
        {"other platform never", {EntryFor(name, 0x409, 3, 1)}, true, -1},
    };
    for (const Case& c : cases) {
        HashTable table = MakeHashTable(8);
        const std::size_t start = StartOf(name, 8);
        for (std::size_t i = 0; i < c.chain.size(); ++i) {
            // The chain may run past the last of the 8 slots, so the position wraps to the front.
            // The expected index below wraps in the same way.
            table[(start + i) & 7] = c.chain[i];
        }
        const int64_t found = LookupHashEntry(table, name, 0x409, 2, c.fallback);
        const int64_t expect = c.expectPosition < 0 ? -1 : static_cast<int64_t>((start + c.expectPosition) & 7);
        EXPECT_EQ(found, expect) << c.label;
    }
}

TEST(HashTable, EmptyStopsTheProbeDeletedDoesNot) {
    const char* name = "x.bin";
    const std::size_t start = StartOf(name, 8);
    HashTable table = MakeHashTable(8);
    // The entry lies one slot behind its start, so it is reachable only if the probe passes the
    // start slot.
    table[(start + 1) & 7] = EntryFor(name, 0, 0, 4);
    EXPECT_EQ(LookupHashEntry(table, name, 0, 0, true), -1);  // start entry empty
    table[start] = EntryFor("other", 0, 0, 1);
    // A deleted mark tells the probe that entries may follow, so removing one name does not cut
    // off others placed behind it.
    table[start].blockIndex = kHashEntryDeleted;
    EXPECT_EQ(LookupHashEntry(table, name, 0, 0, true), static_cast<int64_t>((start + 1) & 7));
    // A full table with no match ends back at the start.
    for (auto& e : table) {
        // With no empty slot left to stop at, the probe has to end after one full round.
        e = EntryFor("filler", 0, 0, 1);
    }
    EXPECT_EQ(LookupHashEntry(table, name, 0, 0, true), -1);
}

class ArchiveTables : public ::testing::Test {
protected:
    VellioArchive archive;
};

TEST_F(ArchiveTables, InsertionGrowsAFullTable) {
    struct Case {
        std::size_t size;
        std::size_t grown;
    };
    // A full table of 4 grows straight to 0x10000 slots, while one that already has 0x10000 is
    // doubled.
    for (const Case c : {Case{4, 0x10000}, Case{0x10000, 0x20000}}) {
        VellioArchive a;
        a.hashTable = MakeHashTable(c.size);
        a.listfileNames = std::make_unique<std::vector<std::string>>();
        for (std::size_t i = 0; i < c.size; ++i) {
            a.listfileNames->push_back("file" + std::to_string(i));
        }
        // The new name must be in the list before the insertion, like the old ones: each entry's
        // place in the larger table is computed from its name.
        a.listfileNames->push_back("one more");
        for (std::size_t i = 0; i < c.size; ++i) {
            ASSERT_TRUE(PlaceHashEntry(&a.hashTable, (*a.listfileNames)[i].c_str(), 0, 0, static_cast<uint32_t>(i)));
        }
        BlockEntry e;
        e.position = 99;
        ASSERT_TRUE(InsertHashEntry(&a, "one more", e, static_cast<uint32_t>(c.size)));
        EXPECT_EQ(a.hashTable.size(), c.grown);
        for (const std::string& n : *a.listfileNames) {
            EXPECT_GE(FindHashEntry(&a, n.c_str(), false), 0) << n;
        }
        // PlaceHashEntry touches just the hash table, so the single block is the one
        // InsertHashEntry added.
        EXPECT_EQ(a.blockTable.size(), 1u);
    }
}

TEST_F(ArchiveTables, RebuildFailsAndKeepsTheTable) {
    archive.hashTable = MakeHashTable(16);
    archive.listfileNames = std::make_unique<std::vector<std::string>>();
    for (int i = 0; i < 9; ++i) {
        archive.listfileNames->push_back("n" + std::to_string(i));
        PlaceHashEntry(&archive.hashTable, archive.listfileNames->back().c_str(), 0, 0, static_cast<uint32_t>(i));
    }
    // Kept so that the entry without a known name, placed below, can be taken out again.
    const HashTable before = archive.hashTable;
    EXPECT_FALSE(RebuildHashTable(&archive, 8));  // 9 used entries do not fit
    EXPECT_EQ(archive.hashTable.size(), 16u);
    // A used entry no known name matches.
    PlaceHashEntry(&archive.hashTable, "unknown", 0, 0, 20);
    // The entry for "unknown" cannot be moved, as no listed name yields its index. Dropping it
    // would lose a file, so the whole rebuild is refused and the old table stays.
    EXPECT_FALSE(RebuildHashTable(&archive, 32));
    EXPECT_EQ(archive.hashTable.size(), 16u);
    // A failed rebuild must also give back its use of the name list.
    EXPECT_EQ(archive.nameListUsers, 0);
    archive.hashTable = before;
    // "n0" was the first name placed in an empty table, so it sits exactly at its start slot.
    archive.hashTable[StartOf("n0", 16)].blockIndex = kHashEntryDeleted;  // dropped by the rebuild
    ASSERT_TRUE(RebuildHashTable(&archive, 32));
    EXPECT_EQ(archive.hashTable.size(), 32u);
    EXPECT_GE(FindHashEntry(&archive, "n8", false), 0);
}

TEST_F(ArchiveTables, BlockTablesAndPositions) {
    std::vector<uint8_t> bytes(32, 0);
    bytes[0] = 0x10;
    bytes[4] = 0x20;
    bytes[8] = 0x30;
    bytes[15] = 0x80;
    bytes[16] = 0x40;
    // Two 16-bit values, low byte first, that supply the bits of the positions from 32 upwards.
    // With 1 above 0x10 the first block lies at 0x100000010.
    std::vector<uint8_t> extended = {0x01, 0x00, 0x02, 0x00};
    ASSERT_TRUE(ParseBlockTable(bytes.data(), bytes.size(), 2, &archive.blockTable));
    EXPECT_FALSE(ParseBlockTable(bytes.data(), 31, 2, &archive.blockTable));
    ASSERT_TRUE(ParseBlockTable(bytes.data(), bytes.size(), 2, &archive.blockTable));
    ASSERT_TRUE(ApplyExtendedBlockTable(extended.data(), extended.size(), &archive.blockTable));
    // Three bytes are too short for two entries. The positions checked next show that the refused
    // call has not changed them.
    EXPECT_FALSE(ApplyExtendedBlockTable(extended.data(), 3, &archive.blockTable));
    EXPECT_EQ(archive.blockTable[0].position, 0x100000010ull);
    EXPECT_EQ(archive.blockTable[1].position, 0x200000040ull);
    EXPECT_EQ(archive.blockTable[0].flags, 0x80000000u);
    std::vector<uint8_t> back;
    // The block table takes only the low 32 bits of a position, so both tables are needed to write
    // back what was read.
    SerializeBlockTable(archive.blockTable, &back);
    EXPECT_EQ(back, bytes);
    SerializeExtendedBlockTable(archive.blockTable, &back);
    EXPECT_EQ(back, extended);

    archive.hashTable = MakeHashTable(4);
    PlaceHashEntry(&archive.hashTable, "b.txt", 0, 0, 1);
    PlaceHashEntry(&archive.hashTable, "c.txt", 0, 0, 7);  // no such block
    EXPECT_EQ(GetFilePosition(&archive, "B.TXT"), 0x200000040ull);
    // A hash entry pointing to block 7 of a two-block table gives the same answer as an unknown
    // name, instead of reading past the table.
    EXPECT_EQ(GetFilePosition(&archive, "c.txt"), static_cast<uint64_t>(INT64_MAX));
    EXPECT_EQ(GetFilePosition(&archive, "none"), static_cast<uint64_t>(INT64_MAX));
    int64_t index = -1;
    EXPECT_TRUE(VFileFindHashEntry(&archive, "b.txt", &index));
    EXPECT_FALSE(VFileFindHashEntry(&archive, "none", &index));

    const uint8_t md5[16] = {1, 2, 3};
    SetBlockMD5(&archive, 1, md5);
    SetBlockCRC32(&archive, 1, 77);
    // The index is built from the blocks' MD5 values, so they have to be set before this call.
    BuildMD5Index(&archive);
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), md5, 16);
    EXPECT_EQ(archive.md5Index.at(key), 1u);
    EXPECT_EQ(GetBlockEntry(&archive, 1).crc32, 77u);
}

}  // namespace
