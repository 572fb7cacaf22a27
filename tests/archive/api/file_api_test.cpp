/*
 * Checks the archive library's file calls from lookup by name through open, seek, read and close,
 * on disk files and on archives built for each test. Most tests build archive bytes in memory,
 * save them in the fixture's folder, open the result and then ask for files by name. Failures are
 * told apart by the last error, which outlives a call, so a test clears it where an earlier value
 * could pass for a new one. The final suite has several threads make their first lookups in one
 * archive at the same time.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_manager.h"
#include "archive/open/archive_header.h"
#include "core/hash/md5.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <numeric>
#include <thread>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class FileApi : public ArchiveFixture {
protected:
    // Both hooks are set through free functions and outlive the test object, so they are cleared
    // here, where a test that stopped at a failed assertion also passes.
    void TearDown() override {
        SetRepairPreparationHook(nullptr);
        SetRetrySleepForTesting(nullptr);
        ArchiveFixture::TearDown();
    }
    // An archive of the mixed files whose block `block` is changed first.
    HVARCHIVE OpenChanged(std::size_t block, void (*change)(StoredFile&)) {
        // `block` follows the order of MixedFiles(): the tests pass 0 and then open "a.txt", so
        // reordering that list would change the wrong entry.
        BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
        change(built.files[block]);
        // Only the table is encoded again, after the change. It has as many entries as before, so
        // it fits over the old one, and the stored file bytes stay where they were.
        const std::vector<uint8_t> table = BlockTableBytes(built.files, true);
        std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<long>(built.blockTablePosition));
        return Open(Save(built.bytes, "changed.vlq"));
    }
};

// An open answers 2 for a file found on disk, 1 for one found in an archive and 0 for none. The
// flags value 9 includes bit 8, which keeps archives out of the search.
TEST_F(FileApi, DiskOnlyOpenAnswersTwo) {
    const std::string path = m_dir.Write("pkg/agent.vlq", "0123456789");
    ASSERT_TRUE(VFileSetBasePath(m_dir.At("pkg").c_str()));
    struct Case {
        const char* label;
        std::string name;
        int result;
    };
    const Case cases[] = {
        {"absolute path", path, 2},
        {"relative to the base path", "agent.vlq", 2},
        {"missing", m_dir.At("pkg/none.vlq"), 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the 2 expected for the missing file comes from this very
        // call.
        VFileSetLastError(0);
        HVFILE f = nullptr;
        EXPECT_EQ(VFileOpenFile(0, c.name.c_str(), 9, &f), c.result) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(f, nullptr) << c.label;
            EXPECT_EQ(VFileGetLastError(), 2u) << c.label;
            continue;
        }
        EXPECT_EQ(VFileGetFileSize(f), 10) << c.label;
        VFileCloseFile(f);
    }
}

TEST_F(FileApi, LookupsRefuseWhatDoesNotMatch) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    // The first byte is 1 and the language fills the rest with zeros; it only has to differ from
    // the file's real digest.
    uint8_t md5[16] = {1};
    EXPECT_EQ(VFileOpenFileEx(h, "a.txt", md5, 0, &f, nullptr, -1), 0);
    EXPECT_EQ(VFileGetLastError(), 2u);
    // With no digest given, the last argument alone decides: for the same name 299 is refused and
    // 300 accepted.
    EXPECT_EQ(VFileOpenFileEx(h, "a.txt", nullptr, 0, &f, nullptr, 299), 0);
    EXPECT_EQ(VFileGetLastError(), 2u);
    EXPECT_EQ(VFileOpenFileEx(h, "a.txt", nullptr, 0, &f, nullptr, 300), 1);
    VFileCloseFile(f);
    EXPECT_EQ(VFileOpenFile(h, "A.TXT", 0, &f), 1);  // names ignore case
    VFileCloseFile(f);
    EXPECT_EQ(VFileOpenFile(h, "dir/b.bin", 0, &f), 1);  // and separators
    VFileCloseFile(f);
    VFileSetLastError(0);
    EXPECT_EQ(VFileOpenFile(0x1234, "a.txt", 0, &f), 0);
    EXPECT_EQ(VFileGetLastError(), 6u);
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 8, &f), 0);  // flag 8: no archive search
}

// The entry is found by name but refused while opening, hence error 1006 and not the 2 of a
// missing file. One stored byte too many is enough.
TEST_F(FileApi, AnEntryStoredLargerWithoutStorageFlagsIsInvalid) {
    const HVARCHIVE h = OpenChanged(0, [](StoredFile& f) { f.storedSize += 1; });
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 0);
    EXPECT_EQ(VFileGetLastError(), 1006u);
}

TEST_F(FileApi, DeletionMarkersAreNotFound) {
    // The bit is added to the flags already there, so the entry stays complete in the table and
    // only the marker hides it.
    const HVARCHIVE h = OpenChanged(0, [](StoredFile& f) { f.flags |= 0x02000000u; });
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 0);
    EXPECT_EQ(VFileGetLastError(), 2u);
    EXPECT_EQ(VFileFindFile(h, "a.txt", nullptr, 0, nullptr, nullptr, nullptr, -1), 0);
    // This lookup tells a marked entry apart with its own answer, 4, where the two calls above
    // answer 0.
    EXPECT_EQ(GetFileBlockEntry(h, "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1), 4);
}

// The sizes 10, 20 and 30 show which archive answered. Priority 1 wins although it was opened
// first; once it is closed, the two of priority 0 remain and the later one, with 30 bytes, wins.
TEST_F(FileApi, HigherPriorityThenLaterOpenedWins) {
    std::vector<FileSpec> one = {File("same.txt", 10, Layout::Whole)};
    std::vector<FileSpec> two = {File("same.txt", 20, Layout::Whole)};
    std::vector<FileSpec> three = {File("same.txt", 30, Layout::Whole)};
    auto open = [&](const std::vector<FileSpec>& files, const char* name, int32_t priority) {
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value; after a failure the handle is checked by the lookups below.
        HVARCHIVE h = 0;
        EXPECT_TRUE(VFileOpenArchive(Save(BuildArchive(ArchiveSpec{}, files).bytes, name).c_str(), priority, 0, &h));
        Keep(h);
        return h;
    };
    const HVARCHIVE high = open(one, "high.vlq", 1);
    open(two, "low1.vlq", 0);
    const HVARCHIVE later = open(three, "low2.vlq", 0);
    HVFILE f = nullptr;
    ASSERT_EQ(VFileOpenFile(0, "same.txt", 0, &f), 1);
    EXPECT_EQ(VFileGetFileSize(f), 10);
    VFileCloseFile(f);
    VFileCloseArchive(high);
    // Closed by hand above, so the handle also leaves the fixture's list. It must be in that list,
    // because erasing the end iterator is undefined.
    m_open.erase(std::find(m_open.begin(), m_open.end(), high));
    ASSERT_EQ(VFileOpenFile(0, "same.txt", 0, &f), 1);
    EXPECT_EQ(VFileGetFileSize(f), 30);
    VFileCloseFile(f);
    HVARCHIVE where = 0;
    VellioArchive* found = nullptr;
    BlockEntry entry;
    ASSERT_TRUE(VFileGetFileBlockInfo(0, "same.txt", nullptr, 0, &where, &found, &entry));
    EXPECT_EQ(where, later);
    EXPECT_EQ(entry.fileSize, 30u);
    ReleaseArchivePtr(found);
}

TEST_F(FileApi, ReopeningByNameAndComparingLocations) {
    HVARCHIVE low = 0;
    HVARCHIVE high = 0;
    ASSERT_TRUE(VFileOpenArchive(Save(BuildArchive(ArchiveSpec{}, {File("low.txt", 4, Layout::Whole)}).bytes, "l.vlq").c_str(),
                                 0, 0, &low));
    Keep(low);
    ASSERT_TRUE(VFileOpenArchive(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes, "h.vlq").c_str(), 3, 0, &high));
    Keep(high);
    // The order of the arguments matters: "a.txt" lies in the archive of priority 3, "low.txt" in
    // that of priority 0. A missing first file gives false, a missing second one true.
    EXPECT_TRUE(VFileCompareFileLocations("a.txt", "low.txt"));
    EXPECT_FALSE(VFileCompareFileLocations("low.txt", "a.txt"));
    EXPECT_FALSE(VFileCompareFileLocations("none", "a.txt"));
    EXPECT_TRUE(VFileCompareFileLocations("a.txt", "none"));
    HVFILE f = nullptr;
    ASSERT_EQ(VFileOpenFile(0, "c.dat", 0, &f), 1);
    HVFILE again = nullptr;
    ASSERT_EQ(VFileReopenFileByName(f, &again), 1);
    // Reopening makes a file object of its own, so both handles need closing.
    EXPECT_NE(again->file, f->file);
    EXPECT_EQ(VFileGetFileSize(again), 5000);
    VFileCloseFile(again);
    VFileCloseFile(f);
    // Zero starts the walk and each handle leads to the next, here from priority 3 down to 0.
    EXPECT_EQ(VFileGetNextArchive(0), high);
    EXPECT_EQ(VFileGetNextArchive(high), low);
    HVARCHIVE list[4];
    EXPECT_EQ(VFileListOpenArchives(list, 4), 2u);
}

TEST_F(FileApi, SequentialReadsPositionsAndEnd) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "dir\\b.bin", 0, &f), 1);
    const std::vector<uint8_t> expected = MixedFiles()[1].data;
    std::vector<uint8_t> got(expected.size());
    uint32_t count = 0;
    ASSERT_TRUE(VFileReadFile(f, got.data(), 5000, &count));
    // The file has 9000 bytes, so 4000 are left. A short read still succeeds; the count and error
    // 38 tell of the end.
    ASSERT_TRUE(VFileReadFile(f, got.data() + 5000, 5000, &count));
    EXPECT_EQ(count, 4000u);  // short at the end
    EXPECT_EQ(got, expected);
    EXPECT_EQ(VFileGetLastError(), 38u);
    VFileSetLastError(0);
    EXPECT_TRUE(VFileReadFile(f, got.data(), 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VFileGetLastError(), 38u);
    // The same read at the end succeeded above with a count of 0; with nowhere to put the count it
    // fails.
    EXPECT_FALSE(VFileReadFile(f, got.data(), 10, nullptr));
    // Method 1 counts from the current position, 9000 - 100 = 8900. The next move would go below
    // zero and stops at 0, and method 2 counts from the end, 9000 - 1 = 8999.
    EXPECT_EQ(VFileSetFilePointer(f, -100, 1), 8900);
    EXPECT_EQ(VFileSetFilePointer(f, -100000, 1), 0);
    EXPECT_EQ(VFileSetFilePointer(f, -1, 2), 8999);
    EXPECT_EQ(VFileSetFilePointer(f, 7, 9), 7);  // unknown method: from the start
    uint8_t byte = 0;
    ASSERT_TRUE(ReadFileAt(f, &byte, 8999, 1, &count));
    EXPECT_EQ(byte, expected[8999]);
    EXPECT_EQ(VFileGetFilePointer(f), 7);  // untouched by ReadFileAt
    VFileCloseFile(f);
    EXPECT_EQ(VFileGetFileSize(nullptr), -1);
    EXPECT_EQ(VFileGetFilePointer(nullptr), -1);
}

TEST_F(FileApi, LoadFileAddsZeroBytesAndRefusesWhatDoesNotFit) {
    const std::string path = m_dir.Write("ten.bin", "0123456789");
    void* buffer = nullptr;
    uint32_t size = 0;
    // The 2 asks for two extra zero bytes: the buffer holds 12, while the size reported stays 10.
    ASSERT_TRUE(VFileLoadFile(0, path.c_str(), &buffer, &size, 2, 9));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::memcmp(buffer, "0123456789\0\0", 12), 0);
    VFileUnloadFile(buffer);
    // One byte short of the 10 + 2 needed, so the load is refused although the file's own bytes
    // would fit.
    char small[11];
    uint64_t size64 = 0;
    EXPECT_FALSE(VFileLoadFileInto(0, path.c_str(), small, sizeof small, &size64, 2, 9));
    char fits[12];
    ASSERT_TRUE(VFileLoadFileInto(0, path.c_str(), fits, sizeof fits, &size64, 2, 9));
    EXPECT_EQ(size64, 10u);
    EXPECT_FALSE(VFileLoadFile(0, m_dir.At("none").c_str(), &buffer, &size, 0, 9));
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(FileApi, AttributesAndBlockDetailsOfAnOpenFile) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "c.dat", 0, &f), 1);
    EXPECT_EQ(VFileGetFileSize(f), 5000);
    EXPECT_TRUE(VFileGetCompressedFlag(f));
    EXPECT_LT(VFileGetFileCompressedSize(f), 5000);
    EXPECT_EQ(VFileGetFileOwnerHandle(f), h);
    EXPECT_EQ(VFileGetSectorSize(f), 4096u);
    EXPECT_STREQ(VFileGetFileName(f), "c.dat");
    uint8_t md5[16];
    EXPECT_FALSE(VFileGetFileMD5(f, md5));  // no "(attributes)"
    VFileCloseFile(f);
    EXPECT_STREQ(VFileGetFileName(nullptr), "");
    EXPECT_EQ(VFileGetFileCompressedSize(nullptr), -1);
    EXPECT_STREQ(VFileGetBaseName("a/b\\c.txt"), "c.txt");
}

// The hooks are plain functions that capture nothing, so they record in globals, which the test
// resets before each read it measures.
uint32_t g_preparations = 0;
std::vector<uint32_t> g_sleeps;
bool CountPreparation(HVFILE) {
    ++g_preparations;
    return true;
}
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

TEST_F(FileApi, FailingReadsRetryWhileRepairPrepares) {
    // The stored bytes lie past the file's end: every read fails.
    const HVARCHIVE h = OpenChanged(0, [](StoredFile& f) { f.position += 1 << 20; });
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    // Opening succeeds because the bad position only matters once the bytes are read.
    ASSERT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 1);
    SetRetrySleepForTesting(RecordSleep);
    SetRepairPreparationHook(CountPreparation);
    g_preparations = 0;
    g_sleeps.clear();
    char buffer[16];
    uint32_t count = 0;
    EXPECT_FALSE(VFileReadFile(f, buffer, sizeof buffer, &count));
    EXPECT_EQ(g_preparations, 5u);
    // One wait for each of the five preparations, growing to 1000 ms and staying there. The
    // recorder stands in for the real sleep, so the test does not spend these 2.8 seconds.
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 200, 500, 1000, 1000}));
    EXPECT_EQ(std::accumulate(g_sleeps.begin(), g_sleeps.end(), 0u), 2800u);
    // Repair disabled: one fallback read, no sleeps.
    VFileSetRepairDisabled(true);
    g_preparations = 0;
    g_sleeps.clear();
    EXPECT_FALSE(VFileReadFile(f, buffer, sizeof buffer, &count));
    EXPECT_EQ(g_preparations, 0u);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(*VFileGetFallbackMarker(), 0);
    VFileCloseFile(f);
}

TEST_F(FileApi, UserDataIsMissingWithoutItsHeader) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVFILE u = nullptr;
    EXPECT_FALSE(VFileOpenArchiveUserData(h, &u));
    EXPECT_EQ(VFileGetLastError(), 2u);
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class ConcurrentReads : public ArchiveFixture {};

TEST_F(ConcurrentReads, ThreadsLoadTheTablesOnceAndReadTheSameArchive) {
    // Tables on first use, so the first lookups of all threads race for them.
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes), 0);
    ASSERT_NE(h, 0u);
    const std::vector<FileSpec> files = MixedFiles();
    // The workers only count what went wrong; the single check follows after all have ended.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest is shared by
        // reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Each thread starts one file further on, thread 0 at index 0 and thread 1 at
                // index 1, and wraps around, so different files are read at once.
                const FileSpec& f = files[static_cast<std::size_t>(t + i) % files.size()];
                void* buffer = nullptr;
                uint32_t size = 0;
                // The order matters: the size is compared before the bytes, so memcmp never runs
                // on a failed load or past the end of either buffer.
                if (!VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0) || size != f.data.size() ||
                    std::memcmp(buffer, f.data.data(), size) != 0) {
                    ++mismatches;
                }
                VFileUnloadFile(buffer);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
