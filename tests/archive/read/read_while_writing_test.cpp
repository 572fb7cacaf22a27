/*
 * Builds one new archive per case, writes a single file of pseudo-random bytes into it, and loads
 * that file by name while the archive is still open. The loaded size and bytes must equal what was
 * written, and the archive must then close without error. The cases vary the MD5 chunk size, the
 * file flags and the length, while sector size and the version 3 setting stay the same.
 */
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Files written into an archive stand behind the end it had when it was
// opened; until the close they must read back (a copy inside the archive
// reads them), with and without MD5 chunks.
TEST(ReadWhileWriting, AFileWrittenInTheSessionReadsBackBeforeTheClose) {
    ResetArchiveSettingsForTesting();
    Testing::TempDir dir{"vlq-read-writing"};
    struct Case {
        const char* label;
        int32_t chunk;
        uint32_t flags;
        std::size_t size;
    };
    // With 1024-byte sectors, 70000 bytes make 68 full sectors and a last one of 368. The same
    // length runs 4464 bytes past one 65536-byte chunk, while 1000 bytes fill neither a sector nor
    // a chunk.
    const Case cases[] = {
        {"sectors", 0, 0x200, 70000},
        {"encrypted sectors", 0, 0x10200, 194420},
        {"sectors, MD5 chunks", 65536, 0x200, 70000},
        {"a short file, MD5 chunks", 65536, 0x200, 1000},
        {"whole, MD5 chunks", 65536, 0, 70000},
    };
    for (const Case& c : cases) {
        const std::string path = dir.At(std::string(c.label) + ".vlq");
        CreateParams params;
        params.sectorSize = 1024;
        params.wantV3 = 1;
        params.chunkSize = c.chunk;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << c.label;
        std::vector<uint8_t> data(c.size);
        // The fixed seed gives the same bytes on every run, and such bytes hardly compress.
        std::mt19937 rng(7);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, "f.bin", static_cast<uint32_t>(c.size), c.flags, &file)) << c.label;
        ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(c.size))) << c.label;
        // Only the file is finished here; the archive stays open until after the load and compare.
        VFileCloseFile(file);
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(VFileLoadFile(archive, "f.bin", &buffer, &size, 0, 0))
            << c.label << ": error " << VFileGetLastError();
        EXPECT_TRUE(size == c.size && std::memcmp(buffer, data.data(), size) == 0) << c.label;
        VFileUnloadFile(buffer);
        EXPECT_TRUE(VFileCloseArchive(archive)) << c.label;
    }
    ResetArchiveSettingsForTesting();
}

}  // namespace
