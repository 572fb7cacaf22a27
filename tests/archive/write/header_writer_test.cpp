// Writing an archive back keeps its header version and a header shape that
// opens again; an archive whose header the library cannot write back in its
// own version is refused for writing and left as it is.
#include "archive/api/file_read.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/block_entry.h"
#include "archive/table/le_bytes.h"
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

// Edits archives on disk and checks the result twice, as raw header bytes and through the
// library's own read calls. The first test builds an archive for each header shape, adds a file in
// a write session, closes it, then inspects the bytes and loads every file through a new handle.
// The second expects the write open to fail and compares the bytes from before and after. Order
// matters in both: the raw bytes are read once the write session has closed or been refused, and
// only then is the archive opened again.
std::vector<uint8_t> ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HeaderWriter : public ArchiveFixture {
protected:
    bool Loads(HVARCHIVE h, const FileSpec& f) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) {
            return false;
        }
        // Sizes are compared first, so memcmp runs only on equal lengths and cannot read past the
        // shorter buffer. The result is kept in a local because the buffer is released before
        // returning.
        const bool same = size == f.data.size() && std::memcmp(buffer, f.data.data(), size) == 0;
        VFileUnloadFile(buffer);
        return same;
    }
    bool Add(HVARCHIVE h, const FileSpec& f, uint32_t flags) {
        HVFILE file = nullptr;
        if (!VFileCreateFile(h, f.name.c_str(), static_cast<uint32_t>(f.data.size()), flags, &file)) {
            return false;
        }
        const bool written = VFileWriteFile(file, f.data.data(), static_cast<uint32_t>(f.data.size()));
        // The close is the left operand, so the handle is closed even when the write failed; with
        // the operands swapped, a failed write would skip it.
        return VFileCloseFile(file) && written;
    }
};

TEST_F(HeaderWriter, EveryVersionIsWrittenBackInItsOwnVersionAndOpensAgain) {
    struct Case {
        uint16_t version;
        uint32_t storedSize;  // the header size it opens with
        uint16_t writtenVersion;
        uint32_t writtenSize;
    };
    // Versions 0, 1, 3, 4 and 5 keep their version and size. Version 2 is the exception: with a
    // header of 44 or 68 bytes, it is expected back as version 1 with 44.
    const Case cases[] = {
        {0, 32, 0, 32},   {1, 44, 1, 44},   {2, 44, 1, 44},   {2, 68, 1, 44},
        {3, 208, 3, 208}, {4, 208, 4, 208}, {5, 208, 5, 208},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", header of " + std::to_string(c.storedSize));
        ArchiveSpec spec;
        spec.version = c.version;
        spec.headerSize = c.storedSize;
        std::vector<FileSpec> files = MixedFiles();
        const std::string path = Save(BuildArchive(spec, files).bytes, "v" + std::to_string(c.version) + ".vlq");
        HVARCHIVE h = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, ARCHIVE_OPEN_WRITE | 0x800, &h)) << VFileGetLastError();
        // Joining the list puts the new file through the same final load check as the original
        // ones.
        files.push_back(File("new.bin", 7000, Layout::Sectored));
        ASSERT_TRUE(Add(h, files.back(), BLOCK_FLAG_COMPRESS));
        ASSERT_TRUE(VFileCloseArchive(h));

        const std::vector<uint8_t> bytes = ReadDisk(path);
        // Guards the raw reads below, which would run past the end of a missing or truncated file.
        ASSERT_GE(bytes.size(), 208u);
        EXPECT_EQ(Le::Get16(bytes.data() + 12), c.writtenVersion);
        EXPECT_EQ(Le::Get32(bytes.data() + 4), c.writtenSize);
        const HVARCHIVE again = Open(path);
        ASSERT_NE(again, 0u) << "error " << VFileGetLastError();
        EXPECT_EQ(VFileGetArchiveFormatVersion(again), c.writtenVersion);
        for (const FileSpec& f : files) {
            EXPECT_TRUE(Loads(again, f)) << f.name;
        }
    }
}

TEST_F(HeaderWriter, AHeaderLongerThanTheLibraryKeepsIsRefusedForWritingAndLeftAlone) {
    for (const uint16_t version : {3, 4, 5}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ArchiveSpec spec;
        spec.version = version;
        // 16 bytes more than the 208 that the other test writes back for these same versions.
        spec.headerSize = 224;
        const std::vector<FileSpec> files = MixedFiles();
        const std::string path = Save(BuildArchive(spec, files).bytes, "long" + std::to_string(version) + ".vlq");
        const std::vector<uint8_t> before = ReadDisk(path);
        HVARCHIVE h = 0;
        EXPECT_FALSE(VFileOpenArchive(path.c_str(), 0, ARCHIVE_OPEN_WRITE | 0x800, &h));
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(VFileGetLastError(), static_cast<uint32_t>(VFILE_ERROR_INVALID_PARAMETER));
        EXPECT_EQ(ReadDisk(path), before);
        // The refusal covers writing only: the same archive must still open here and give back
        // every file intact.
        const HVARCHIVE read = Open(path);
        ASSERT_NE(read, 0u) << "error " << VFileGetLastError();
        for (const FileSpec& f : files) {
            EXPECT_TRUE(Loads(read, f)) << f.name;
        }
    }
}

}  // namespace
