/*
 * Checks what a close stores when it cannot write complete extended tables or rebuild the hash
 * table. Each test creates an archive from the same three files, deletes files or removes names
 * from the in-memory name list, and closes it. It then opens the file again and compares header
 * fields and contents with what was put in. The name list has to be edited while the handle is
 * still open, because the close takes the listfile from it.
 */
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Makes contents that differ by seed and position. With seed 1, byte 0 is 1, byte 1 is 14 and byte
// 20 is 261, stored as 5. Without the i / 241 term the bytes would repeat after 256; with it, byte
// 256 is 2 where byte 0 is 1.
std::vector<uint8_t> Bytes(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 13 + i / 241);
    }
    return out;
}

class TableWriter : public ::testing::Test {
protected:
    // Reset before and after, so settings left by another test do not reach this one, nor this
    // one's the next.
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    // The size announced at creation is the exact number of bytes written. A failed ASSERT returns
    // from Put alone and the test goes on.
    static void Put(HVARCHIVE archive, const char* name, const std::vector<uint8_t>& data) {
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), 0x200, &file)) << name;
        ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()))) << name;
        VFileCloseFile(file);
    }
    // Takes out the first entry with this name and does nothing if there is none. The file itself
    // is not deleted, so the archive holds a file its listfile will not name.
    static void DropFromNameList(HVARCHIVE archive, const std::string& name) {
        auto& names = GetArchivePtr(archive, false)->nameList;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (name == names[i].name) {
                names.erase(names.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    Testing::TempDir m_dir{"vlq-tables"};
    // A map iterates in name order, so the files are added as one.bin, three.bin, two.bin.
    const std::map<std::string, std::vector<uint8_t>> m_files = {
        {"one.bin", Bytes(3000, 1)}, {"two.bin", Bytes(40000, 2)}, {"three.bin", Bytes(60000, 3)}};
};

// A version 3 close that writes no HET and BET (nothing listed, or a
// listfile that misses a name) leaves no trace of the previous ones in the
// header: the archive opens again, with and without extended tables.
TEST_F(TableWriter, ACloseWithoutExtendedTablesClearsTheirHeaderFields) {
    // The names in left must load under both sets of open flags. A deleted file appears in neither
    // list.
    struct Case {
        const char* label;
        std::function<void(HVARCHIVE)> edit;
        std::vector<std::string> left;
        std::vector<std::string> unlisted;  // found through the classic table only
    };
    const Case cases[] = {
        {"every file deleted",
         [](HVARCHIVE a) {
             for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
                 EXPECT_EQ(VFileDeleteFile(a, name, 0), 1) << name;
             }
         },
         {},
         {}},
        {"the listfile misses a name",
         [](HVARCHIVE a) {
             // The deletion goes through the API, while the dropped name is just an edit in
             // memory.
             EXPECT_EQ(VFileDeleteFile(a, "three.bin", 0), 1);
             DropFromNameList(a, "one.bin");
         },
         {"two.bin"},
         {"one.bin"}},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir.At(std::string(c.label) + ".vlq");
        CreateParams params;
        params.wantV3 = 1;
        params.chunkSize = 4096;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << c.label;
        for (const auto& [name, data] : m_files) {
            Put(archive, name.c_str(), data);
        }
        ASSERT_TRUE(VFileCloseArchive(archive)) << c.label;

        // 0x810 is 0x800 | 0x10: tables loaded during the open, and write access for the edit.
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &archive)) << c.label;
        c.edit(archive);
        ASSERT_TRUE(VFileCloseArchive(archive)) << c.label;

        // 0xC00 adds 0x400 to 0x800, so the second pass asks for extended tables that the file no
        // longer has.
        for (const uint32_t flags : {0x800u, 0xC00u}) {
            if (!VFileOpenArchive(path.c_str(), 0, flags, &archive)) {
                // A failed open is recorded without ending the test, so the other flags and cases
                // still run.
                ADD_FAILURE() << c.label << ", flags " << flags << ": error " << VFileGetLastError();
                continue;
            }
            const uint8_t* header = GetArchivePtr(archive, false)->header;
            // Four 64-bit fields, bytes 52 to 67 and 92 to 107. A value left over from the first
            // close would describe tables that are gone.
            for (const std::size_t field : {52, 60, 92, 100}) {
                EXPECT_EQ(Le::Get64(header + field), 0u) << c.label << ": header offset " << field;
            }
            // The two 16-byte digests fill bytes 160 to 191 and must be zero as well.
            for (const std::size_t md5 : {160, 176}) {
                EXPECT_EQ(std::vector<uint8_t>(header + md5, header + md5 + 16), std::vector<uint8_t>(16, 0))
                    << c.label << ": header offset " << md5;
            }
            std::vector<std::string> names = c.left;
            // In the second case flags 0x800 must load two.bin and one.bin, flags 0xC00 just
            // two.bin.
            if (flags == 0x800u) {
                names.insert(names.end(), c.unlisted.begin(), c.unlisted.end());
            }
            for (const std::string& name : names) {
                void* buffer = nullptr;
                uint32_t size = 0;
                ASSERT_TRUE(VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0))
                    << c.label << ", flags " << flags << ": " << name;
                EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size),
                          m_files.at(name))
                    << c.label << ": " << name;
                VFileUnloadFile(buffer);
            }
            EXPECT_TRUE(VFileCloseArchive(archive));
        }
    }
}

// A close whose listfile misses a name keeps the hash table it has (a
// rebuild needs every name). A new archive's table has 65536 slots, mostly
// empty: compressed it shrinks far more than 64 to 1, and must load; a
// deleted slot must not be stored (a stored table with one does not load).
TEST_F(TableWriter, AKeptHashTableLoadsAgain) {
    // A null deleted means that the case deletes nothing.
    struct Case {
        const char* label;
        uint8_t compressTables;
        const char* deleted;
    };
    const Case cases[] = {
        {"compressed, mostly empty", 1, nullptr},
        {"with a deleted slot", 0, "two.bin"},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir.At(std::string(c.label) + ".vlq");
        CreateParams params;
        params.compressTables = c.compressTables;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << c.label;
        for (const auto& [name, data] : m_files) {
            Put(archive, name.c_str(), data);
        }
        // The missing name is what makes the close keep the table instead of rebuilding it.
        DropFromNameList(archive, "one.bin");
        if (c.deleted != nullptr) {
            // Deleted in the session that created it, so the slot is already marked when the close
            // stores the table.
            EXPECT_EQ(VFileDeleteFile(archive, c.deleted, 0), 1) << c.label;
        }
        EXPECT_TRUE(VFileCloseArchive(archive)) << c.label;

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << c.label << ": error " << VFileGetLastError();
        for (const auto& [name, data] : m_files) {
            void* buffer = nullptr;
            uint32_t size = 0;
            const bool loads = VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0);
            if (c.deleted != nullptr && name == c.deleted) {
                // Leaving the deleted slot out of the stored table must not bring its file back.
                EXPECT_FALSE(loads) << c.label << ": " << name;
            } else {
                ASSERT_TRUE(loads) << c.label << ": " << name;
                EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size),
                          data)
                    << c.label << ": " << name;
            }
            // A live file that fails to load has already ended the test, so loads is false here
            // just for the deleted name. Should that file load after all, its buffer is still
            // released.
            if (loads) {
                VFileUnloadFile(buffer);
            }
        }
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

}  // namespace
