// An archive whose header names tables at the wrong bytes: a read-only
// open may still find its files through other tables, but a session must
// never write such tables back, and no close may place the archive's end
// behind what its files and tables take.
#include "archive/api/file_read.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"
#include "tests/archive/open/archive_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

constexpr uint32_t kWrite = 0x10;
constexpr uint32_t kLoad = 0x800;
constexpr uint32_t kExtended = 0x400;

std::vector<uint8_t> ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::vector<FileSpec> ThreeFiles() {
    return {File("a.txt", 300, Layout::Whole), File("dir\\b.bin", 9000, Layout::Sectored),
            File("c.dat", 5000, Layout::SingleUnit)};
}

struct Damage {
    const char* what;
    uint16_t version;
    bool hetBet;
    bool extendedTable;
    std::size_t field;  // header offset of the 64- or 32-bit position moved
    int64_t by;
    bool keepMd5s;      // the header's table MD5s stay (chunk size 0: never read for a read-only open)
};

const Damage kDamages[] = {
    {"v3 HET/BET, block table 56 bytes early", 3, true, false, 20, -56, false},
    {"v3 HET/BET, block table 56 bytes early, MD5s kept", 3, true, false, 20, -56, true},
    {"v4, extended block table 2 bytes early", 4, false, true, 32, -2, false},
    {"v4, extended block table 16 bytes early, MD5s kept", 4, false, true, 32, -16, true},
    {"v5 HET/BET and extended table, extended table 6 bytes early", 5, true, true, 32, -6, false},
};

std::vector<uint8_t> Damaged(const Damage& d) {
    ArchiveSpec spec;
    spec.version = d.version;
    spec.hetBet = d.hetBet;
    spec.extendedTable = d.extendedTable;
    std::vector<uint8_t> bytes = BuildArchive(spec, ThreeFiles()).bytes;
    if (!d.keepMd5s) {
        std::fill(bytes.begin() + 112, bytes.begin() + 192, 0);
    }
    if (d.field == 20) {
        Le::Put32(bytes.data() + 20, static_cast<uint32_t>(Le::Get32(bytes.data() + 20) + d.by));
    } else {
        Le::Put64(bytes.data() + d.field, static_cast<uint64_t>(Le::Get64(bytes.data() + d.field) + d.by));
    }
    SealHeader(&bytes, 0);
    return bytes;
}

class WriteTableCheck : public ArchiveFixture {
protected:
    // Adds a file of 4000 bytes; true when the archive took it.
    static bool AddOne(HVARCHIVE h) {
        HVFILE file = nullptr;
        if (!VFileCreateFile(h, "new.bin", 4000, 0, &file)) {
            return false;
        }
        const std::vector<uint8_t> data = Content(4000, 9);
        const bool written = VFileWriteFile(file, data.data(), 4000);
        return VFileCloseFile(file) && written;
    }
    // Every file of ThreeFiles reads back as built.
    void ExpectAllRead(HVARCHIVE h, const std::string& where) {
        for (const FileSpec& f : ThreeFiles()) {
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) << where << ": " << f.name;
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size),
                      f.data)
                << where << ": " << f.name;
            VFileUnloadFile(buffer);
        }
    }
};

// The tables at the damaged position decipher into garbage: kept as blocks,
// they made the close put its tables (and the file's end) gigabytes or
// terabytes on, over an archive that then held only the new file.
TEST_F(WriteTableCheck, ASessionRefusesTablesThatDoNotCheck) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        const std::vector<uint8_t> bytes = Damaged(d);
        const std::string path = Save(bytes, "damaged.vlq");
        if (d.hetBet) {
            // What a read-only open does is unchanged: the HET and BET find every file.
            const HVARCHIVE reader = Open(path, kLoad | kExtended);
            ASSERT_NE(reader, 0u);
            ExpectAllRead(reader, "read-only");
        }
        // Tables during the open: the open is refused.
        VFileSetLastError(0);
        EXPECT_EQ(Open(path, kWrite | kLoad), 0u);
        EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_INIT_TABLE);
        // Tables on first use: every change is refused.
        HVARCHIVE h = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, kWrite, &h));
        EXPECT_FALSE(AddOne(h));
        VFileCloseArchive(h);
        EXPECT_EQ(ReadDisk(path), bytes) << "the file changed";
    }
}

// The same archives, undamaged, take the file and keep the others.
TEST_F(WriteTableCheck, SoundTablesAreWrittenBack) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        ArchiveSpec spec;
        spec.version = d.version;
        spec.hetBet = d.hetBet;
        spec.extendedTable = d.extendedTable;
        const std::string path = Save(BuildArchive(spec, ThreeFiles()).bytes, "sound.vlq");
        HVARCHIVE h = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, kWrite | kLoad, &h));
        EXPECT_TRUE(AddOne(h));
        ASSERT_TRUE(VFileCloseArchive(h));
        for (const uint32_t flags : {kLoad, kLoad | kExtended}) {
            const HVARCHIVE reader = Open(path, flags);
            ASSERT_NE(reader, 0u);
            ExpectAllRead(reader, "after the close");
            EXPECT_TRUE(VFileCheckArchiveLayout(reader));
        }
    }
}

// The last guard of a close: an append position past everything the files
// and tables take (here set by hand, as a fault elsewhere would) fails the
// close instead of growing the file, and the backup brings the archive back.
TEST_F(WriteTableCheck, ACloseNeverPutsItsTablesPastTheStoredData) {
    const std::vector<uint8_t> bytes = BuildArchive(ArchiveSpec{}, ThreeFiles()).bytes;
    const std::string path = Save(bytes, "guard.vlq");
    HVARCHIVE h = 0;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, kWrite | kLoad, &h));
    ASSERT_TRUE(AddOne(h));
    VellioArchive* a = GetArchivePtr(h, false);
    ASSERT_NE(a, nullptr);
    a->appendPosition += 1ull << 30;
    EXPECT_FALSE(VFileCloseArchive(h));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1 << 20) << "the file grew to " << st.st_size << " bytes";
    const HVARCHIVE reader = Open(path, kLoad);
    ASSERT_NE(reader, 0u);
    ExpectAllRead(reader, "after the refused close");
}

}  // namespace
