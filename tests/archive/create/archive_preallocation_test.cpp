/*
 * Checks how long a new archive is on disk when its size is asked for in advance. A case creates
 * an archive from a Record, looks at the size on disk, writes one compressed file and closes, then
 * opens the archive afresh to compare the contents. Archive settings are reset before and after
 * each test so that nothing carries over.
 */
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

constexpr uint32_t kPreallocated = 3000000;

// Asks the file system and not the archive for the size; the -1 for a missing file matches no
// expected size.
int64_t DiskSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class ArchivePreallocation : public ::testing::Test {
protected:
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    // Defaults go in first, or they would overwrite the fields set here. words[0] carries the
    // wanted size in, and words[2] brings the outcome back: in these tests 2 after a successful
    // create and 1 after a failed one.
    static CreateArchiveRecord Record(uint32_t diskFlags, uint8_t setFileSize) {
        CreateArchiveRecord record;
        VFileInitCreateArchiveRecord(&record);
        record.diskOpenFlags = diskFlags;
        record.params.setFileSize = setFileSize;
        record.preallocation.words[0] = kPreallocated;
        return record;
    }
    static std::vector<uint8_t> Data() {
        std::vector<uint8_t> data(70000);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 13 + i / 301);
        }
        return data;
    }
    // A failed ASSERT leaves just this helper and not the calling test, so the checks after it
    // still run.
    static void WriteOne(HVARCHIVE archive, const std::vector<uint8_t>& data) {
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, "dir\\file.bin", static_cast<uint32_t>(data.size()), BLOCK_FLAG_COMPRESS,
                                    &file));
        ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
        VFileCloseFile(file);
    }
    static void ExpectReads(const std::string& path, const std::vector<uint8_t>& data) {
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive)) << VFileGetLastError();
        void* buffer = nullptr;
        uint32_t size = 0;
        // The name was written with a backslash and is loaded with a slash, so both spellings have
        // to find the same file.
        ASSERT_TRUE(VFileLoadFile(archive, "dir/file.bin", &buffer, &size, 0, 0));
        ASSERT_EQ(size, data.size());
        EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
        VFileUnloadFile(buffer);
        EXPECT_TRUE(VFileCloseArchive(archive));
    }

    Testing::TempDir m_dir{"vlq-prealloc"};
};

TEST_F(ArchivePreallocation, TheFileHasTheAskedSizeBeforeAnyFileIsWritten) {
    const std::vector<uint8_t> data = Data();
    struct Case {
        const char* label;
        uint32_t diskFlags;
        uint8_t setFileSize;
    };
    // Fast preallocation works only for the superuser and falls back to the
    // zero fill; either way the file has its length at once.
    const Case cases[] = {{"slow, size kept", 0x4000, 0}, {"fast or slow, size kept", 0x6000, 0},
                          {"slow, size set at close", 0x4000, 1}};
    for (const Case& c : cases) {
        const std::string path = m_dir.At(std::string(c.label) + ".vlq");
        CreateArchiveRecord record = Record(c.diskFlags, c.setFileSize);
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchiveEx(path.c_str(), &archive, &record)) << c.label;
        EXPECT_EQ(record.preallocation.words[2], 2u) << c.label;
        EXPECT_EQ(DiskSize(path), kPreallocated) << c.label;
        WriteOne(archive, data);
        // 70000 bytes fit inside the reserved space, so writing must not change the length.
        EXPECT_EQ(DiskSize(path), kPreallocated) << c.label;
        ASSERT_TRUE(VFileCloseArchive(archive)) << c.label;
        // setFileSize decides what closing does: 1 cuts the file below the reserved length, 0
        // keeps that length.
        if (c.setFileSize) {
            EXPECT_LT(DiskSize(path), kPreallocated) << c.label;
        } else {
            EXPECT_EQ(DiskSize(path), kPreallocated) << c.label;
        }
        ExpectReads(path, data);
    }
}

TEST_F(ArchivePreallocation, WithoutTheFlagsTheFileIsMadeEmptyAndAFailureSaysSo) {
    const std::string path = m_dir.At("plain.vlq");
    m_dir.Write("plain.vlq", std::string(5000, 'x'));  // replaced, not kept
    CreateArchiveRecord record = Record(0, 1);
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchiveEx(path.c_str(), &archive, &record));
    EXPECT_EQ(record.preallocation.words[2], 2u);
    // The old 5000 bytes are gone, and the size still asked for in words[0] has no effect without
    // the flags.
    EXPECT_EQ(DiskSize(path), 44);
    const std::vector<uint8_t> data = Data();
    WriteOne(archive, data);
    ASSERT_TRUE(VFileCloseArchive(archive));
    ExpectReads(path, data);

    CreateArchiveRecord missing = Record(0x4000, 1);
    EXPECT_FALSE(VFileCreateArchiveEx(m_dir.At("no/such/folder.vlq").c_str(), &archive, &missing));
    EXPECT_EQ(missing.preallocation.words[2], 1u);
    // The variable still held the closed handle from above, so a failed create has to clear it.
    EXPECT_EQ(archive, 0u);
}

}  // namespace
