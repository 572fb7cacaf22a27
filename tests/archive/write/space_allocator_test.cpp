#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_open.h"
#include "archive/table/archive_tables.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "archive/write/space_allocator.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

std::vector<uint8_t> Bytes(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 253);
    }
    return out;
}

class SpaceAllocator : public ::testing::Test {
protected:
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    // Plain whole files: the kind that reuses the gaps of deleted files.
    void Put(HVARCHIVE archive, const std::string& name, std::size_t size, uint8_t seed) {
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(size), 0, &file)) << name;
        ASSERT_TRUE(VFileWriteFile(file, Bytes(size, seed).data(), static_cast<uint32_t>(size))) << name;
        VFileCloseFile(file);
        m_model[name] = Bytes(size, seed);
    }
    void Delete(HVARCHIVE archive, const std::string& name) {
        ASSERT_EQ(VFileDeleteFile(archive, name.c_str(), 0), 1) << name;
        m_model.erase(name);
    }
    void ExpectModel(const std::string& path, const char* after) {
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << after;
        for (const auto& [name, data] : m_model) {
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) << after << ": " << name;
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), data)
                << after << ": " << name;
            VFileUnloadFile(buffer);
        }
        EXPECT_TRUE(VFileCheckArchiveLayout(archive)) << after;
        EXPECT_TRUE(VFileCloseArchive(archive));
    }

    Testing::TempDir m_dir{"vlq-space"};
    std::map<std::string, std::vector<uint8_t>> m_model;
};

// Session 2 puts a large file where "(listfile)" and "(attributes)" stood,
// so their emptied entries lie inside it, and leaves a deleted file behind
// it: its gap must not be handed out from inside the large file when
// session 3 adds a file that fits it.
TEST_F(SpaceAllocator, EditsOverThreeSessionsNeverOverwriteALiveFile) {
    const std::string path = m_dir.At("sessions.vlq");
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    for (int i = 0; i < 6; ++i) {
        Put(archive, "first" + std::to_string(i), 1000 + 100 * i, static_cast<uint8_t>(i));
    }
    ASSERT_TRUE(VFileCloseArchive(archive));
    ExpectModel(path, "session 1");

    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
    Put(archive, "large", 20000, 10);
    Put(archive, "middle", 3000, 11);
    Put(archive, "tail", 500, 12);
    Delete(archive, "middle");
    ASSERT_TRUE(VFileCloseArchive(archive));
    ExpectModel(path, "session 2");

    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
    Put(archive, "fits-the-gap", 2000, 20);
    Put(archive, "also-fits", 900, 21);
    ASSERT_TRUE(VFileCloseArchive(archive));
    ExpectModel(path, "session 3");
}

// Two sectored files written at once both go into the gap an earlier
// session freed (before, the first held the whole gap and the second was
// appended), whichever finishes first; what they leave of the gap stays a
// gap that a later session's file takes.
TEST_F(SpaceAllocator, SectoredFilesWrittenAtOnceShareAFreedGap) {
    constexpr std::size_t kGap = 100000, kEach = 40000, kPiece = 4096;
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "the first ends first" : "the second ends first");
        m_model.clear();
        const std::string path = m_dir.At(firstEndsFirst ? "share1.vlq" : "share2.vlq");
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        Put(archive, "front", 2000, 1);
        Put(archive, "freed", kGap, 2);
        Put(archive, "back", 3000, 3);
        ASSERT_TRUE(VFileCloseArchive(archive));
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
        HVFILE freed = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "freed", 0, &freed), 1);
        const uint64_t gapStart = VFileGetFileOffset(freed);
        VFileCloseFile(freed);
        Delete(archive, "freed");
        ASSERT_TRUE(VFileCloseArchive(archive));

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
        const std::vector<std::string> names = {"one", "two"};
        std::vector<HVFILE> files;
        for (std::size_t i = 0; i < names.size(); ++i) {
            m_model[names[i]] = Bytes(kEach, static_cast<uint8_t>(5 + i));
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(archive, names[i].c_str(), kEach, BLOCK_FLAG_COMPRESS, &file));
            ASSERT_TRUE(VFileWriteFile(file, m_model[names[i]].data(), kPiece)) << names[i];
            files.push_back(file);
        }
        for (std::size_t n = 0; n < files.size(); ++n) {
            const std::size_t i = firstEndsFirst ? n : files.size() - 1 - n;
            EXPECT_GE(VFileGetFileOffset(files[i]), gapStart) << names[i];
            EXPECT_LT(VFileGetFileOffset(files[i]), gapStart + kGap) << names[i] << " lies in the gap";
            ASSERT_TRUE(VFileWriteFile(files[i], m_model[names[i]].data() + kPiece, kEach - kPiece)) << names[i];
            VFileCloseFile(files[i]);
        }
        ASSERT_TRUE(VFileCloseArchive(archive));
        ExpectModel(path, "after the two");

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
        Put(archive, "later", 10000, 9);
        HVFILE later = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "later", 0, &later), 1);
        EXPECT_LT(VFileGetFileOffset(later), gapStart + kGap) << "what the two left is still a gap";
        VFileCloseFile(later);
        ASSERT_TRUE(VFileCloseArchive(archive));
        ExpectModel(path, "after the later one");
    }
}

// The free-space map is the complement of the live stored ranges below the
// append position: a run of freed entries starts at a freed entry with
// bytes, outside live data, and ends where the next live range (or the
// append position) begins; emptied entries start nothing, and no entry moves.
TEST_F(SpaceAllocator, TheFreeMapIsTheComplementOfTheLiveRanges) {
    constexpr uint32_t live = BLOCK_FLAG_EXISTS;
    struct Entry {
        uint64_t position;
        uint64_t storedSize;
        uint32_t flags;
    };
    struct Case {
        const char* label;
        uint32_t chunk;
        uint64_t append;
        std::vector<Entry> entries;
        std::multimap<uint64_t, uint32_t> free;  // capacity -> block index
        std::vector<uint64_t> storedAfter;       // per entry
    };
    const Case cases[] = {
        {"an emptied entry inside a live file starts no run",
         0, 2000,
         {{100, 500, live}, {300, 0, 0}, {800, 100, 0}, {1000, 500, live}},
         {{200, 2}},
         {500, 0, 200, 500}},
        {"a freed entry inside a live file is dropped, not grown",
         0, 2000,
         {{100, 500, live}, {300, 50, 0}, {800, 100, 0}, {1000, 500, live}},
         {{200, 2}},
         {500, 0, 200, 500}},
        {"adjacent freed entries form one gap owned by the first",
         0, 2000,
         {{100, 100, 0}, {200, 100, 0}, {300, 100, live}},
         {{200, 0}},
         {200, 0, 100}},
        {"a gap ends at the append position",
         0, 900,
         {{100, 100, live}, {200, 1000, 0}},
         {{700, 1}},
         {100, 700}},
        {"a freed entry at or after the append position is dropped",
         0, 900,
         {{100, 100, live}, {900, 100, 0}},
         {},
         {100, 0}},
        {"entries that were never placed take no room",
         0, 900,
         {{~0ull, 100, 0}, {100, 100, live}},
         {},
         {0, 100}},
        {"with MD5 chunks a gap keeps only what whole stored bytes can fill",
         512, 2000,
         {{100, 512, 0}, {628, 8, 0}, {1000, 100, live}},
         // 900 bytes: one chunk of 512 + 16, then 372 of which 356 hold data.
         {{900, 0}},
         {512 + 356, 0, 100}},
        {"with MD5 chunks a remainder of 16 bytes or less is left out",
         512, 2000,
         {{100, 512, 0}, {644, 100, live}},
         {{528, 0}},
         {512, 100}},
    };
    for (const Case& c : cases) {
        VellioArchive archive;
        if (c.chunk != 0) {
            Le::Put32(archive.header + 4, 208);
            Le::Put16(archive.header + 12, 3);
            Le::Put32(archive.header + 108, c.chunk);
        }
        for (const Entry& e : c.entries) {
            BlockEntry b;
            b.position = e.position;
            b.storedSize = e.storedSize;
            b.fileSize = e.storedSize;
            b.flags = e.flags;
            archive.blockTable.push_back(b);
        }
        archive.appendPosition = c.append;
        RebuildFreeSpace(&archive);
        EXPECT_EQ(archive.freeSpace, c.free) << c.label;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(archive.blockTable[i].position, c.entries[i].position) << c.label << ": entry " << i;
            EXPECT_EQ(archive.blockTable[i].storedSize, c.storedAfter[i]) << c.label << ": entry " << i;
        }
    }
}

}  // namespace

// A file replaced in every session leaves its old room to the session
// after the next (the one in between keeps it for its rollback): sectored
// files take such a gap too when it holds their most stored bytes, so a
// run of same-size replacements settles instead of growing the archive by
// the file's stored size each time. Files that do not compress settle at
// two rooms per replaced file; compressed ones, whose most stored bytes are
// far above what they store, within a cycle of sessions.
TEST_F(SpaceAllocator, SameSizeReplacementsSettleAtABoundedSize) {
    struct Case {
        const char* label;
        bool everyFile;
        uint32_t flags;
        int32_t chunk;
        bool noise;
    };
    const uint32_t z = BLOCK_FLAG_COMPRESS;
    const Case cases[] = {
        {"the last of three, sectored, noise", false, z, 0, true},
        {"every file, sectored, noise", true, z, 0, true},
        {"the last of three, sectored with checksums, MD5 chunks, noise", false, z | 0x4000000, 4096, true},
        {"the last of three, sectored", false, z, 0, false},
        {"every file, encrypted sectors, MD5 chunks", true, z | BLOCK_FLAG_ENCRYPTED, 4096, false},
        {"every file, whole, noise", true, 0, 0, true},
    };
    constexpr std::size_t kSize = 100000;
    constexpr int kSessions = 24;
    const char* const names[] = {"a.bin", "b.bin", "c.bin"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_model.clear();
        const std::string path = m_dir.At("replace.vlq");
        std::remove(path.c_str());
        CreateParams params;
        params.sectorSize = 4096;
        params.wantV3 = c.chunk != 0 ? 1 : 0;
        params.chunkSize = c.chunk;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        uint8_t seed = 0;
        auto put = [&](const char* name) {
            std::vector<uint8_t> data = Bytes(kSize, ++seed);
            if (c.noise) {
                std::mt19937 rng(seed);
                for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
            }
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(archive, name, kSize, c.flags | CREATE_REPLACE, &file)) << name;
            ASSERT_TRUE(VFileWriteFile(file, data.data(), kSize)) << name;
            VFileCloseFile(file);
            m_model[name] = data;
        };
        for (const char* name : names) put(name);
        ASSERT_TRUE(VFileCloseArchive(archive));
        const uint64_t first = Testing::TempDir::Read(path).size();
        std::vector<uint64_t> sizes;
        for (int s = 1; s <= kSessions; ++s) {
            ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive));
            if (c.everyFile) {
                for (const char* name : names) put(name);
            } else {
                put(names[2]);
            }
            ASSERT_TRUE(VFileCloseArchive(archive));
            ExpectModel(path, ("session " + std::to_string(s)).c_str());
            if (HasFatalFailure()) return;
            sizes.push_back(Testing::TempDir::Read(path).size());
        }
        std::string text;
        for (const uint64_t size : sizes) text += " " + std::to_string(size);
        const uint64_t early = *std::max_element(sizes.begin(), sizes.begin() + kSessions / 2);
        const uint64_t late = *std::max_element(sizes.begin() + kSessions / 2, sizes.end());
        EXPECT_LE(late, early) << "still growing, from " << first << " bytes:" << text;
        if (c.noise) {
            const uint64_t replaced = (c.everyFile ? 3 : 1) * kSize;
            EXPECT_LE(late, first + 2 * replaced + 16384) << "from " << first << " bytes:" << text;
        }
    }
}
