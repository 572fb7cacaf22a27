/*
 * Tests the HET and BET tables, the bit-packed counterparts of the classic hash and block tables.
 * A BET packs block entries into fields just wide enough for their values, and a HET leads from a
 * name's hash to an index in that BET. The two work as a pair: lookups take both, and a BET must
 * exist before a HET is filled. The tests build such tables, save and reload them, damage single
 * header fields to see the loaders refuse them, and finally convert a classic archive.
 */
#include "archive/handle/vellio_archive.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

BlockEntry Block(uint64_t position, uint64_t stored, uint64_t size, uint32_t flags) {
    BlockEntry e;
    e.position = position;
    e.storedSize = stored;
    e.fileSize = size;
    e.flags = flags;
    return e;
}

TEST(HetNameHash, FoldsCaseAndSeparators) {
    EXPECT_EQ(HetNameHash("Dir/File.TXT"), HetNameHash("dir\\file.txt"));
    EXPECT_NE(HetNameHash("dir\\file.txt"), HetNameHash("dir\\file.txu"));
}

TEST(BetTable, WidthsFollowTheLargestValuesAndRoundTrip) {
    struct Case {
        std::vector<uint32_t> flags;
        uint32_t flagWidth;
    };
    // The width of the flag index follows the number of distinct flag values: two or three take 2
    // bits, and four take 3, enough for the count itself. A single value needs no index at all and
    // takes 0.
    const Case cases[] = {{{0x80000000u, 0x80000000u, 0x80000000u}, 0},
                          {{0x80000000u, 0x80000200u, 0x80000000u}, 2},
                          {{0x80000000u, 0x80000200u, 0x81000200u}, 2},
                          {{1, 2, 3, 4}, 3}};
    for (const Case& c : cases) {
        VellioArchive archive;
        archive.openFlags = 0x200;
        for (std::size_t i = 0; i < c.flags.size(); ++i) {
            archive.blockTable.push_back(Block(0x1234 * (i + 1), 100 + i, 5000 + i, c.flags[i]));
        }
        // One large value sets the width for every entry: 0x10000000000 is 2 to the power of 40
        // and needs 41 bits. The file sizes around 5000 lie between 4096 and 8191 and need 13.
        archive.blockTable[1].position = 0x10000000000ull;  // 41 bits
        ASSERT_TRUE(BuildBetFromBlockTable(&archive, true));
        // Passing true gives up the block table once the BET holds its entries.
        EXPECT_TRUE(archive.blockTable.empty());
        BetTable& bet = *archive.betTable;
        EXPECT_EQ(bet.fieldWidth[BET_FIELD_POSITION], 41u);
        EXPECT_EQ(bet.fieldWidth[BET_FIELD_FLAG_INDEX], c.flagWidth);
        EXPECT_EQ(bet.fieldWidth[BET_FIELD_FILE_SIZE], 13u);
        // The fields are packed without gaps, so the file size starts at bit 41, right behind the
        // position.
        EXPECT_EQ(bet.fieldPosition[BET_FIELD_FILE_SIZE], 41u);
        // The width of the hash part has to be set before a part can be stored. It counts towards
        // the serialized size as well.
        BetSetHashBits(&bet, 64);
        ASSERT_TRUE(BetSetHashPart(&bet, 2, 0xABCDEF));

        std::vector<uint8_t> bytes(BetSerializedSize(&bet));
        EXPECT_FALSE(SaveBlockTableToBuffer(&bet, bytes.data(), bytes.size() - 1));
        ASSERT_TRUE(SaveBlockTableToBuffer(&bet, bytes.data(), bytes.size()));
        std::unique_ptr<BetTable> loaded = LoadBetTable(bytes.data(), bytes.size(), 0);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->flagValues.size(), c.flagWidth == 0 ? 1u : std::set<uint32_t>(c.flags.begin(), c.flags.end()).size());
        for (uint32_t i = 0; i < c.flags.size(); ++i) {
            BlockEntry e;
            ASSERT_TRUE(BetGetEntry(loaded.get(), i, &e));
            EXPECT_EQ(e.flags, c.flags[i]);
            EXPECT_EQ(e.storedSize, 100 + i);
            EXPECT_EQ(e.fileSize, 5000 + i);
        }
        EXPECT_EQ(BetGetHashPart(loaded.get(), 2), 0xABCDEFu);
        BlockEntry e;
        // The index equal to the entry count is the first one out of range.
        EXPECT_FALSE(BetGetEntry(loaded.get(), static_cast<uint32_t>(c.flags.size()), &e));
    }
}

TEST(BetTable, SetEntryRejectsValuesThatDoNotFit) {
    BetTable bet;
    BetInit(&bet, 2, 0);
    BetSetFieldWidth(&bet, BET_FIELD_POSITION, 8);
    BetSetFieldWidth(&bet, BET_FIELD_FILE_SIZE, 8);
    BetSetFieldWidth(&bet, BET_FIELD_STORED_SIZE, 8);
    // Fields are numbered from 0 to 4, so 5 must be refused.
    EXPECT_FALSE(BetSetFieldWidth(&bet, 5, 1));
    // An entry stores an index into this list and not the flags themselves, so the value has to be
    // listed before an entry can use it.
    bet.flagValues = {1};
    EXPECT_TRUE(BetSetEntry(&bet, 0, Block(255, 1, 1, 1)));
    // 255 is the largest value for 8 bits. 256 must be refused rather than cut down to 0, and the
    // next call fails because a table of two entries has no index 2.
    EXPECT_FALSE(BetSetEntry(&bet, 1, Block(256, 1, 1, 1)));
    EXPECT_FALSE(BetSetEntry(&bet, 2, Block(1, 1, 1, 1)));
}

TEST(HetTable, SlotsLookupsAndFullTables) {
    BetTable bet;
    BetInit(&bet, 8, 0);
    BetSetHashBits(&bet, 64);
    HetTable het;
    HetInit(&het, 3, 64);
    // Room for 3 files gives 4 slots, and all 4 may be filled. The fifth name is refused, and
    // looking it up must end although no slot is free.
    EXPECT_EQ(het.slotCount, 4u);
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(HetInsert(&het, names[i], static_cast<uint32_t>(i), &bet)) << names[i];
    }
    EXPECT_FALSE(HetInsert(&het, names[4], 4, &bet));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(HetLookupName(&het, names[i], &bet), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(HetLookupName(&het, "e", &bet), kHetNotFound);

    // A duplicate is refused.
    BetTable otherBet;
    BetInit(&otherBet, 8, 0);
    BetSetHashBits(&otherBet, 64);
    HetTable small;
    HetInit(&small, 6, 64);
    ASSERT_TRUE(HetInsert(&small, "x", 0, &otherBet));
    // The name hash folds case, so "X" counts as the name already stored, even with another index.
    EXPECT_FALSE(HetInsert(&small, "X", 1, &otherBet));

    std::vector<uint8_t> bytes(HetSerializedSize(&het));
    ASSERT_TRUE(SaveHashEntryTableToBuffer(&het, bytes.data(), bytes.size()));
    std::unique_ptr<HetTable> loaded = LoadHetTable(bytes.data(), bytes.size());
    ASSERT_NE(loaded, nullptr);
    for (int i = 0; i < 4; ++i) {
        // The reloaded HET is used with the BET it was filled with, which its own bytes do not
        // contain.
        EXPECT_EQ(HetLookupName(loaded.get(), names[i], &bet), static_cast<uint32_t>(i));
    }
}

TEST(HetTable, LoaderChecksEveryLengthAndWidth) {
    BetTable bet;
    BetInit(&bet, 4, 0);
    BetSetHashBits(&bet, 64);
    HetTable het;
    HetInit(&het, 4, 64);
    HetInsert(&het, "q", 1, &bet);
    std::vector<uint8_t> good(HetSerializedSize(&het));
    ASSERT_TRUE(SaveHashEntryTableToBuffer(&het, good.data(), good.size()));
    // Each case overwrites one 32-bit header field at byte offset at, low byte first, and leaves
    // the rest of a good table alone.
    struct Case {
        const char* label;
        std::size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"table size past the data", 0, 0x7FFFFFFF}, {"slot count not derived", 8, 6},
        {"hash bits above 64", 12, 65},              {"hash bits below 8", 12, 7},
        {"entry size above 32", 16, 33},             {"index bits above entry size", 24, 9},
        {"index array too large", 28, 400},          {"huge file count", 4, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        for (int k = 0; k < 4; ++k) {
            bad[c.at + static_cast<std::size_t>(k)] = static_cast<uint8_t>(c.value >> (8 * k));
        }
        EXPECT_EQ(LoadHetTable(bad.data(), bad.size()), nullptr) << c.label;
    }
    // The last header field starts at byte 28, so 31 bytes cannot hold the whole header.
    EXPECT_EQ(LoadHetTable(good.data(), 31), nullptr);
    EXPECT_EQ(LoadHetTable(good.data(), good.size() - 1), nullptr);
}

TEST(BetTable, LoaderChecksEveryLengthAndWidth) {
    BetTable bet;
    BetInit(&bet, 3, 0);
    BetSetFieldWidth(&bet, BET_FIELD_POSITION, 20);
    bet.flagValues = {7};
    BetSetHashBits(&bet, 64);
    for (uint32_t i = 0; i < 3; ++i) {
        BetSetEntry(&bet, i, Block(i, 0, 0, 7));
    }
    std::vector<uint8_t> good(BetSerializedSize(&bet));
    ASSERT_TRUE(SaveBlockTableToBuffer(&bet, good.data(), good.size()));
    // The unchanged table has to load first. Otherwise the refusals below would prove nothing
    // about the changed fields.
    ASSERT_NE(LoadBetTable(good.data(), good.size(), 0), nullptr);
    struct Case {
        const char* label;
        std::size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"entry count beyond the bytes", 4, 1000000}, {"width above 64", 36, 65},
        {"field past the entry", 16, 10},             {"hash part too large", 68, 1000},
        {"hash part short of the entries", 68, 4},
        {"flag count beyond the bytes", 72, 0x40000000}, {"hash bits above the entry size", 64, 60},
        {"no bits per entry", 12, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        for (int k = 0; k < 4; ++k) {
            bad[c.at + static_cast<std::size_t>(k)] = static_cast<uint8_t>(c.value >> (8 * k));
        }
        if (c.at == 12) {  // an entry of no bits with no hash part either
            // The 20-bit position and the hash part would already be refused for reaching past an
            // entry of 0 bits. Setting their widths to 0 leaves the empty entry itself as the
            // reason.
            for (std::size_t at : {std::size_t{36}, std::size_t{56}, std::size_t{64}}) {
                bad[at] = 0;
            }
        }
        EXPECT_EQ(LoadBetTable(bad.data(), bad.size(), 0), nullptr) << c.label;
    }
    // The header is 76 bytes long, so this is one byte short of it.
    EXPECT_EQ(LoadBetTable(good.data(), 75, 0), nullptr);

    // Entries of no bits with a 1-bit hash part: eight to a byte, and the
    // attribute arrays (28 bytes an entry here) made for every one of them.
    for (uint32_t hashBits : {1u, 7u}) {
        std::vector<uint8_t> dense(good.begin(), good.begin() + 76);
        // As many entries as 4096 bytes of hash parts can hold: 32768 at 1 bit and 4681 at 7 bits.
        // At 28 bytes an entry the former would ask for 917504 bytes of attributes from a table of
        // 4176 bytes, so the loader has to refuse the count.
        const uint32_t count = 8 * 4096 / hashBits;
        auto put = [&](std::size_t at, uint32_t v) {
            for (int k = 0; k < 4; ++k) dense[at + static_cast<std::size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
        };
        // Clears the entry size and the positions and widths of the five fields, so the hash part
        // is all that an entry holds.
        for (std::size_t at = 12; at < 56; at += 4) put(at, 0);
        put(4, count);
        put(56, hashBits);
        put(60, 0);
        put(64, hashBits);
        put(68, 4096);
        put(72, 1);
        dense.resize(76 + 4 + 4096, 0);
        put(76, 7);
        // The table's own size comes last, when the flag value and the hash parts have been added.
        // A stale size would be refused for the wrong reason.
        put(0, static_cast<uint32_t>(dense.size()));
        EXPECT_EQ(LoadBetTable(dense.data(), dense.size(), 0x1000 | 0x100 | 0x80 | 0x40), nullptr) << hashBits;
    }
}

// Starts from a classic archive whose block i lies at position i * 10, so a position tells which
// block was found. The BET is built in SetUp because BuildHetFromNames needs it.
class HetBuild : public ::testing::Test {
protected:
    void SetUp() override {
        archive.openFlags = 0;
        archive.hashTable = MakeHashTable(16);
        for (uint32_t i = 0; i < names.size(); ++i) {
            PlaceHashEntry(&archive.hashTable, names[i].c_str(), 0, 0, i);
            archive.blockTable.push_back(Block(i * 10, 5, 5, 0x80000000u));
        }
        ASSERT_TRUE(BuildBetFromBlockTable(&archive, false));
    }
    VellioArchive archive;
    std::vector<std::string> names = {"a\\1", "a\\2", "b\\3", "(listfile)"};
};

TEST_F(HetBuild, FromNamesFindsEveryFileAndDropsTheClassicTable) {
    // "A/2" stands for "a\\2" and must still match. "(attributes)" is not in the archive, which is
    // tolerated for a special name but not for an ordinary one.
    ASSERT_TRUE(BuildHetFromNames(&archive, {"a\\1", "A/2", "b\\3"}, {"(listfile)", "(attributes)"}, true));
    EXPECT_TRUE(archive.hashTable.empty());
    EXPECT_EQ(HetLookupName(archive.hetTable.get(), "a\\2", archive.betTable.get()), 1u);
    EXPECT_EQ(HetLookupName(archive.hetTable.get(), "(listfile)", archive.betTable.get()), 3u);
    // "b\\3" is block 2 and so lies at 20. With the classic table gone, the answer can only come
    // from the HET and BET.
    EXPECT_EQ(GetFilePosition(&archive, "b/3"), 20u);
    archive.listfileNames = std::make_unique<std::vector<std::string>>(names);
    // Each use of the name list is paired with the release at the end.
    ASSERT_TRUE(AcquireNameList(&archive));
    // The special files are not part of a HET archive's name list.
    ASSERT_EQ(archive.nameList.size(), 3u);
    for (const NameListEntry& e : archive.nameList) {
        EXPECT_STRNE(e.name, "(listfile)");
        // The names must have been resolved through the HET, as no classic entries are left to
        // supply a block index.
        EXPECT_NE(e.blockIndex, 0xFFFFFFFFu) << e.name;
    }
    ReleaseNameList(&archive);
}

TEST_F(HetBuild, UnknownNameFailsAndKeepsTheClassicTable) {
    // A file the HET could not find would be lost with the classic table, so a failure must come
    // before anything is replaced.
    EXPECT_FALSE(BuildHetFromNames(&archive, {"a\\1", "missing"}, {}, true));
    EXPECT_EQ(archive.hetTable, nullptr);
    EXPECT_EQ(archive.hashTable.size(), 16u);
}

TEST_F(HetBuild, NoNamesGiveAnEmptyHet) {
    // An empty list counts as success, and the classic table is given up as well. So even "a\\1",
    // which has a block, is no longer found.
    ASSERT_TRUE(BuildHetFromNames(&archive, {}, {}, true));
    EXPECT_EQ(GetFilePosition(&archive, "a\\1"), static_cast<uint64_t>(INT64_MAX));
}

}  // namespace
