/*
 * Checks how an archive opened with flags 0x800 | 0x400 swaps its classic hash table for a HET.
 * The fixture builds the archive with or without a listfile, loads its tables and hands back the
 * archive pointer. The tests then look at the hash table, the HET and the name store, and load the
 * files through the public handle. With no stored listfile the same swap is driven by hand with a
 * text of names, where the name list must be released before the store may change.
 */
#include "archive/api/file_read.h"
#include "archive/table/archive_tables.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/table_loader.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class HetFromListfile : public ArchiveFixture {
protected:
    // A version 3 archive of classic tables, opened so that the HET and BET
    // are built from them; its tables loaded.
    VellioArchive* OpenConverted(bool listfile, HVARCHIVE* out) {
        ArchiveSpec spec;
        spec.version = 3;
        spec.listfile = listfile;
        *out = Open(Save(BuildArchive(spec, m_files).bytes), 0x800 | 0x400);
        VellioArchive* archive = GetArchivePtr(*out, false);
        // The handle is written to out before this check, so it stays set even when null is
        // returned.
        if (archive == nullptr || !InitializeTables(archive)) {
            return nullptr;
        }
        return archive;
    }
    void ExpectFilesLoad(HVARCHIVE h) {
        for (const FileSpec& f : m_files) {
            void* buffer = nullptr;
            uint32_t size = 0;
            // A failed ASSERT leaves this helper, not the test that called it.
            ASSERT_TRUE(VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) << f.name;
            EXPECT_EQ(size, f.data.size()) << f.name;
            EXPECT_EQ(std::memcmp(buffer, f.data.data(), size), 0) << f.name;
            VFileUnloadFile(buffer);
        }
    }
    std::vector<FileSpec> m_files = MixedFiles();
};

TEST_F(HetFromListfile, TheArchivesListfileReplacesTheClassicHashTable) {
    HVARCHIVE h = 0;
    VellioArchive* archive = OpenConverted(true, &h);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(archive->hashTable.empty());
    ASSERT_NE(archive->hetTable, nullptr);
    ASSERT_NE(archive->listfileNames, nullptr);
    // An exact count: an extra entry, such as the listfile's own name, would fail here.
    EXPECT_EQ(archive->listfileNames->size(), m_files.size());
    ExpectFilesLoad(h);
}

TEST_F(HetFromListfile, WithoutAListfileTheClassicTableStaysAndFindsEveryFile) {
    HVARCHIVE h = 0;
    VellioArchive* archive = OpenConverted(false, &h);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->hetTable, nullptr);
    EXPECT_FALSE(archive->hashTable.empty());
    ExpectFilesLoad(h);
}

TEST_F(HetFromListfile, AGivenTextNamesTheFilesAndBecomesTheStoreOnlyWhileNoNameListIsOut) {
    HVARCHIVE h = 0;
    VellioArchive* archive = OpenConverted(false, &h);
    ASSERT_NE(archive, nullptr);
    ASSERT_NE(archive->betTable, nullptr);
    std::string text;
    for (const FileSpec& f : m_files) {
        // The line break after the last name lets the bad name be appended directly below.
        text += f.name + "\r\n";
    }

    // A name the hash table lacks fails the build; the classic table stays.
    const std::string bad = text + "not\\there\r\n";
    EXPECT_FALSE(BuildHetFromListfile(archive, bad.data(), bad.size(), true));
    EXPECT_EQ(archive->hetTable, nullptr);
    EXPECT_FALSE(archive->hashTable.empty());

    // While the name list is out its entries point into the store, which
    // must stay as it is.
    ASSERT_TRUE(AcquireNameList(archive));
    const std::vector<std::string>* held = archive->listfileNames.get();
    // Without a stored listfile the store may be null, which counts as zero names.
    const std::size_t heldCount = held != nullptr ? held->size() : 0;
    ASSERT_TRUE(BuildHetFromListfile(archive, text.data(), text.size(), false));
    // Pointer and count are both compared, so neither a new store nor one changed in place would
    // pass.
    EXPECT_EQ(archive->listfileNames.get(), held);
    EXPECT_EQ(held != nullptr ? held->size() : 0, heldCount);
    ReleaseNameList(archive);

    ASSERT_TRUE(BuildHetFromListfile(archive, text.data(), text.size(), true));
    EXPECT_TRUE(archive->hashTable.empty());
    ASSERT_NE(archive->listfileNames, nullptr);
    EXPECT_EQ(archive->listfileNames->size(), m_files.size());
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        // Asks the HET directly, so a name it misses is reported here and not as a failed load.
        EXPECT_NE(HetLookupName(archive->hetTable.get(), m_files[i].name.c_str(), archive->betTable.get()),
                  0xFFFFFFFFu)
            << m_files[i].name;
    }
    ExpectFilesLoad(h);
}

}  // namespace
