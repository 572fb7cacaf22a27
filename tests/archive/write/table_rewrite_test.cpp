/*
 * Checks that an archive's block table can be written back over the one on disk, and that bytes
 * can be written at an offset of an open file. The first test changes the table in memory through
 * the archive handle, writes and closes it, then reopens the archive to see which files still
 * load. ReadDisk reads the result with a plain stream, apart from the archive API.
 */
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/block_entry.h"
#include "archive/table/table_loader.h"
#include "archive/table/table_writer.h"
#include "archive/write/file_create.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TableRewrite : public ArchiveFixture {
protected:
    bool Loads(HVARCHIVE h, const FileSpec& f) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) {
            return false;
        }
        // The size is compared first, so memcmp stays within both buffers. The result is kept
        // because the buffer has to be unloaded before the return.
        const bool same = size == f.data.size() && std::memcmp(buffer, f.data.data(), size) == 0;
        VFileUnloadFile(buffer);
        return same;
    }
    std::vector<FileSpec> m_files = MixedFiles();
};

TEST_F(TableRewrite, TheBlockTableIsRewrittenWhereItStands) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, m_files).bytes);
    HVARCHIVE h = 0;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, ARCHIVE_OPEN_WRITE | 0x800, &h));
    VellioArchive* archive = GetArchivePtr(h, false);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(InitializeTables(archive));
    ASSERT_EQ(archive->blockTable.size(), m_files.size() + 1);  // and the listfile

    // A table of another count than the header's is refused, also a shorter
    // one that would fit, and nothing on disk changes.
    const std::string before = ReadDisk(path);
    archive->blockTable.push_back(BlockEntry{});
    EXPECT_FALSE(WriteArchiveBlockTable(archive));
    archive->blockTable.pop_back();
    // The entry is copied before pop_back destroys it, so the table can be restored for the write
    // that must succeed.
    const BlockEntry last = archive->blockTable.back();
    archive->blockTable.pop_back();
    EXPECT_FALSE(WriteArchiveBlockTable(archive));
    archive->blockTable.push_back(last);
    EXPECT_EQ(ReadDisk(path), before);

    // The first file no longer exists; the table is written over the old one.
    archive->blockTable[0].flags &= ~static_cast<uint32_t>(BLOCK_FLAG_EXISTS);
    ASSERT_TRUE(WriteArchiveBlockTable(archive));
    ASSERT_TRUE(VFileCloseArchive(h));
    EXPECT_EQ(ReadDisk(path).size(), before.size());

    // A new handle takes its tables from disk, so the loads show what was written and not the
    // edited copy in memory.
    h = Open(path);
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(Loads(h, m_files[0]));
    for (std::size_t i = 1; i < m_files.size(); ++i) {
        EXPECT_TRUE(Loads(h, m_files[i])) << m_files[i].name;
    }
}

TEST_F(TableRewrite, WriteFileAtLeavesThePositionAlone) {
    const std::string path = m_dir.At("at.bin");
    HVFILE file = nullptr;
    ASSERT_TRUE(VFileCreateFile(0, path.c_str(), 8, 3, &file));
    ASSERT_TRUE(VFileWriteFile(file, "abcdef", 6));
    // Two bytes at offset 1 turn "abcdef" into "aXYdef". The position stays at 6, so "gh" lands at
    // the end.
    ASSERT_TRUE(WriteFileAt(file, "XY", 1, 2));
    EXPECT_EQ(VFileGetFilePointer(file), 6);
    ASSERT_TRUE(VFileWriteFile(file, "gh", 2));
    VFileCloseFile(file);
    EXPECT_EQ(ReadDisk(path), "aXYdefgh");
    EXPECT_FALSE(WriteFileAt(nullptr, "XY", 0, 2));
}

}  // namespace
