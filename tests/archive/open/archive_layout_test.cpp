/*
 * Writes small archives through the library's own create, write and delete calls, then checks
 * which arrangements of stored bytes VFileCheckArchiveLayout accepts. Each case reopens the saved
 * archive, bends at most one entry of the block table loaded in memory, and compares the verdict
 * with the expected one. The untouched case comes first in both tests and shows that a refusal
 * later on is due to the bend.
 */
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_open.h"
#include "archive/table/archive_tables.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

class ArchiveLayout : public ::testing::Test {
protected:
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    // Adds one file filled with the low byte of its size, so 4000 bytes are all 160. An empty file
    // is created and closed without a write call. The assertions end only this helper, so a
    // failure here is reported but the calling test goes on.
    static void Put(HVARCHIVE archive, const char* name, std::size_t size) {
        const std::vector<uint8_t> data(size, static_cast<uint8_t>(size));
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, name, static_cast<uint32_t>(size), 0, &file)) << name;
        ASSERT_TRUE(size == 0 || VFileWriteFile(file, data.data(), static_cast<uint32_t>(size))) << name;
        VFileCloseFile(file);
    }

    Testing::TempDir m_dir{"vlq-layout"};
};

// A sound archive whose blocks are not in position order (a later file
// filled the gap of a deleted one) and that holds an empty file; then the
// same tables bent so that two files share bytes or one runs past the end.
TEST_F(ArchiveLayout, StoredRangesDecideNotBlockOrder) {
    const std::string path = m_dir.At("layout.vlq");
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    Put(archive, "first.bin", 4000);
    Put(archive, "gone.bin", 3000);
    Put(archive, "last.bin", 2000);
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
    // Removing the middle file leaves a hole of about 3000 bytes between its neighbours, enough
    // for the 1000-byte file added after the reopen.
    ASSERT_EQ(VFileDeleteFile(archive, "gone.bin", 0), 1);
    Put(archive, "empty.bin", 0);
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
    Put(archive, "in-the-gap.bin", 1000);
    ASSERT_TRUE(VFileCloseArchive(archive));

    struct Case {
        const char* label;
        std::function<void(VellioArchive*)> bend;
        bool sound;
    };
    const Case cases[] = {
        {"as written", [](VellioArchive*) {}, true},
        {"two files share bytes",
         [](VellioArchive* a) {
             BlockEntry e = GetBlockEntry(a, 1);
             // Block 1 now starts ten bytes into block 0, so the two ranges overlap while both may
             // still end inside the archive.
             e.position = GetBlockEntry(a, 0).position + 10;
             SetBlockEntry(a, 1, e);
         },
         false},
        {"a file runs past the end",
         [](VellioArchive* a) {
             BlockEntry e = GetBlockEntry(a, 0);
             // A stored file starts behind the header, so a size equal to the whole archive must
             // carry it past the end.
             e.storedSize = a->archiveEnd;
             SetBlockEntry(a, 0, e);
         },
         false},
        {"a file reaches into the hash table",
         [](VellioArchive* a) {
             BlockEntry e = GetBlockEntry(a, 0);
             // The eight bytes lie within the hash table and touch no other file, so only a check
             // against the tables can find them.
             e.position = ReadArchiveHeader(a->header).hashTablePosition + 4;
             e.storedSize = 8;
             SetBlockEntry(a, 0, e);
         },
         false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << c.label;
        VellioArchive* a = GetArchivePtr(archive, false);
        ASSERT_NE(a, nullptr);
        // The file in the gap stands before a block of lower index.
        bool outOfOrder = false;
        // Keeps the highest start seen so far, in index order. Starts of 200, 7000 and 4200 are
        // out of order at the third, because 4200 is below 7000. Empty blocks are skipped since
        // they take up no bytes.
        uint64_t furthest = 0;
        for (const BlockEntry& e : a->blockTable) {
            if (e.storedSize != 0) {
                outOfOrder = outOfOrder || e.position < furthest;
                furthest = std::max(furthest, e.position);
            }
        }
        // Checked before the bend, which moves entries itself. Without this the untouched case
        // could pass on an archive in plain order and prove nothing about block order.
        ASSERT_TRUE(outOfOrder) << c.label;
        c.bend(a);
        EXPECT_EQ(VFileCheckArchiveLayout(archive), c.sound) << c.label;
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// The extended tables take their chunk MD5s as well: a file placed behind
// the HET's stored bytes, over the MD5s of its chunks, breaks the layout.
TEST_F(ArchiveLayout, TheTablesTakeTheirRoomWithTheirChunkMd5s) {
    const std::string path = m_dir.At("layout-v3.vlq");
    CreateParams params;
    params.wantV3 = 1;
    params.chunkSize = 512;
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
    Put(archive, "one.bin", 3000);
    Put(archive, "two.bin", 700);
    ASSERT_TRUE(VFileCloseArchive(archive));
    struct Case {
        const char* label;
        // Pointers to the header's fields let one loop serve both tables; null marks the case that
        // is left as written.
        uint64_t ArchiveHeader::*table;
        uint64_t ArchiveHeader::*size;
        bool sound;
    };
    const Case cases[] = {
        {"as written", nullptr, nullptr, true},
        {"a file over the HET's chunk MD5s", &ArchiveHeader::hetPosition, &ArchiveHeader::hetSize, false},
        {"a file over the BET's chunk MD5s", &ArchiveHeader::betPosition, &ArchiveHeader::betSize, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << c.label;
        VellioArchive* a = GetArchivePtr(archive, false);
        ASSERT_NE(a, nullptr);
        if (c.table != nullptr) {
            const ArchiveHeader h = ReadArchiveHeader(a->header);
            // A position of 0 would mean the table is not there, and the bent entry would then
            // land somewhere unrelated.
            ASSERT_NE(h.*(c.table), 0u) << c.label;
            BlockEntry e = GetBlockEntry(a, 1);
            // This is the first byte after the table proper. With a table at 5000 of 300 stored
            // bytes the file covers 5300 to 5303, which a check that counts only the table's own
            // size would let through.
            e.position = h.*(c.table) + h.*(c.size);
            e.storedSize = 4;
            SetBlockEntry(a, 1, e);
        }
        EXPECT_EQ(VFileCheckArchiveLayout(archive), c.sound) << c.label;
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

}  // namespace
