/*
 * Compares the sequences of names and statuses that an enumerator yields for classic archives,
 * archives with HET tables, views and plain directories. Most tests build an archive in memory,
 * save and open it, then let Run collect the walk into a list that is compared as a whole, so
 * order and end status count as much as the names. Where a test needs a state the builder does not
 * give, it overwrites bytes of the built image in place, keeping lengths and positions. In the
 * expected lists 2 is a file, 3 a directory and 4 a deletion marker.
 */
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "archive/write/file_create.h"
#include "tests/archive/open/archive_fixture.h"

#include <algorithm>
#include <utility>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

using Walk = std::vector<std::pair<std::string, int>>;

class Enumerators : public ArchiveFixture {
protected:
    HVARCHIVE OpenWith(const std::vector<std::string>& names, ArchiveSpec spec = ArchiveSpec{}) {
        std::vector<FileSpec> files;
        for (const std::string& n : names) {
            // The size grows by one per file, starting at 10, so no two files of an archive are
            // equally long.
            files.push_back(File(n, 10 + files.size(), Layout::Whole));
        }
        return Open(Save(BuildArchive(spec, files).bytes, "e" + std::to_string(m_open.size()) + ".vlq"));
    }
    // Every (name, status) until the end status, which ends the list.
    static Walk Run(HVARCHIVE h, const char* path, uint32_t flags, uint32_t bufferSize = 1025) {
        Enumerator* e = nullptr;
        Walk out;
        if (!VFileOpenArchiveEnumerator(h, path, flags, &e)) {
            // A pseudo entry with status -1, which lets a refused open be written as an expected
            // walk like any other.
            out.emplace_back("<no enumerator>", -1);
            return out;
        }
        std::vector<char> buffer(bufferSize);
        // Bounds the walk, so an enumerator that never reports its end gives a failed comparison
        // and not a hang. Longer walks than 100 entries need their own loop.
        for (int guard = 0; guard < 100; ++guard) {
            const int status = VFileEnumeratorNext(e, buffer.data(), bufferSize);
            if (status == ENUM_END || status == ENUM_END_INCOMPLETE || status == ENUM_NAME_TOO_LONG) {
                out.emplace_back("<end>", status);
                // One more call after a name that was too long shows whether the walk goes on or
                // is over; the expected 0 means that it is over.
                if (status == ENUM_NAME_TOO_LONG) {
                    out.emplace_back("<after>", VFileEnumeratorNext(e, buffer.data(), bufferSize));
                }
                break;
            }
            out.emplace_back(buffer.data(), status);
        }
        VFileCloseArchiveEnumerator(e);
        return out;
    }
};

TEST_F(Enumerators, ArchiveWalksByPrefixAndFlags) {
    const HVARCHIVE h = OpenWith({"top.txt", "dir\\a\\b\\x.txt", "dir\\a\\y.txt", "dir\\z.txt", "Other\\q.txt"});
    ASSERT_NE(h, 0u);
    struct Case {
        const char* label;
        const char* path;
        uint32_t flags;
        Walk expected;
    };
    // Going by the results, bit 1 asks for recursion, bit 2 for files and bit 4 for directories.
    // With an empty path no directories come out, although 7 asks for them. The order ignores
    // letter case: dir stands before Other, whose capital letter would come first in a comparison
    // by bytes.
    const Case cases[] = {
        {"whole archive: files only, full names", "", 7,
         {{"dir\\a\\b\\x.txt", 2}, {"dir\\a\\y.txt", 2}, {"dir\\z.txt", 2}, {"Other\\q.txt", 2}, {"top.txt", 2},
          {"<end>", 0}}},
        {"ancestors from the top down, each once", "dir", 7,
         {{"a", 3}, {"a\\b", 3}, {"a\\b\\x.txt", 2}, {"a\\y.txt", 2}, {"z.txt", 2}, {"<end>", 0}}},
        {"a trailing separator", "dir/", 7,
         {{"a", 3}, {"a\\b", 3}, {"a\\b\\x.txt", 2}, {"a\\y.txt", 2}, {"z.txt", 2}, {"<end>", 0}}},
        {"no recursion: first-level names only", "dir", 6, {{"a", 3}, {"z.txt", 2}, {"<end>", 0}}},
        {"files only", "dir", 3, {{"a\\b\\x.txt", 2}, {"a\\y.txt", 2}, {"z.txt", 2}, {"<end>", 0}}},
        {"no files or directories asked", "dir", 1, {{"<no enumerator>", -1}}},
        {"a name that does not fit", "dir", 3, {{"<end>", 6}, {"<after>", 0}}},
    };
    for (const Case& c : cases) {
        // The case is picked by its label, so the text here has to change together with the one in
        // the table. Five characters cannot hold the first name, a\b\x.txt.
        const uint32_t buffer = std::string(c.label) == "a name that does not fit" ? 5 : 1025;
        EXPECT_EQ(Run(h, c.path, c.flags, buffer), c.expected) << c.label;
    }
    // Repeats the refused case by itself, so that the error read afterwards comes from this call
    // and not from a later one.
    VFileSetLastError(0);
    Run(h, "dir", 1);
    EXPECT_EQ(VFileGetLastError(), 87u);
}

TEST_F(Enumerators, SetDirectoryStartsAWalkOverAnotherPrefix) {
    const HVARCHIVE h = OpenWith({"dir\\z.txt", "Other\\q\\r.txt"});
    ASSERT_NE(h, 0u);
    Enumerator* e = nullptr;
    ASSERT_TRUE(VFileOpenArchiveEnumerator(h, "dir", 7, &e));
    char name[64];
    ASSERT_EQ(VFileEnumeratorNext(e, name, sizeof name), 2);
    EXPECT_STREQ(name, "z.txt");
    // The same enumerator is used again: the next call starts at the top of the new prefix, and
    // names are relative to that prefix.
    ASSERT_TRUE(VFileEnumeratorSetDirectory(e, "Other"));
    EXPECT_EQ(VFileEnumeratorNext(e, name, sizeof name), 3);
    EXPECT_STREQ(name, "q");
    EXPECT_EQ(VFileEnumeratorNext(e, name, sizeof name), 2);
    EXPECT_STREQ(name, "q\\r.txt");
    EXPECT_EQ(VFileEnumeratorNext(e, name, sizeof name), 0);
    VFileCloseArchiveEnumerator(e);
}

TEST_F(Enumerators, ViewsAndBlockOrder) {
    const HVARCHIVE h = OpenWith({"b\\2.txt", "a.txt", "b\\1.txt"});
    ASSERT_NE(h, 0u);
    HVARCHIVE view = 0;
    ASSERT_TRUE(VFileOpenArchiveView(h, "b", 2, &view));
    Keep(view);
    // Names inside a view are relative to its directory, so the prefix b does not appear.
    EXPECT_EQ(Run(view, "", 7), (Walk{{"1.txt", 2}, {"2.txt", 2}, {"<end>", 0}}));
    // Block order follows the stored order, not the names; special files
    // never come out.
    EXPECT_EQ(Run(h, "", 0x13), (Walk{{"b\\2.txt", 2}, {"a.txt", 2}, {"b\\1.txt", 2}, {"<end>", 0}}));
}

TEST_F(Enumerators, AnIncompleteListfile) {
    ArchiveSpec spec;
    BuiltArchive built = BuildArchive(spec, {File("listed.txt", 5, Layout::Whole), File("hidden.txt", 6, Layout::Whole)});
    // Rewrite the listfile (block 2, stored whole) so it names one file.
    const StoredFile& lf = built.files[2];
    std::string text = "listed.txt\r\n";
    // Padding with line feeds keeps the stored length, so neither the block table nor any position
    // behind the listfile has to change.
    text.resize(static_cast<std::size_t>(lf.storedSize), '\n');
    std::copy(text.begin(), text.end(), built.bytes.begin() + static_cast<long>(lf.position));
    const HVARCHIVE h = Open(Save(built.bytes));
    ASSERT_NE(h, 0u);
    // Started before the walks so that the message printed during them is caught.
    testing::internal::CaptureStderr();
    // The same archive is refused with flags 7, but walked once bit 0x10 is added. The walk then
    // ends with status 1 in place of 0, and hidden.txt is left out.
    EXPECT_EQ(Run(h, "", 7), (Walk{{"<no enumerator>", -1}}));
    EXPECT_EQ(Run(h, "", 0x17), (Walk{{"listed.txt", 2}, {"<end>", 1}}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has an incomplete listfile!"), std::string::npos);
}

// A listfile may name a file twice, or in other letter cases: the walk
// gives each file once under its first spelling, over classic and HET
// tables alike, and a rewrite stores the one name.
TEST_F(Enumerators, AFileNamedTwiceInTheListfileIsWalkedOnce) {
    // Repeats differ in letter case and in the separator, and the listfile names itself as well;
    // neither may add an entry to the walk.
    const std::vector<std::string> repeats{"a.txt", "A.TXT", "B/c.txt", "b\\C.TXT", "(listfile)"};
    ArchiveSpec classic;
    classic.extraListfileNames = repeats;
    ArchiveSpec het = classic;
    het.version = 3;
    het.hetBet = true;
    struct Case {
        const char* label;
        ArchiveSpec spec;
        uint32_t openFlags;
    };
    const Walk once{{"a.txt", 2}, {"b\\c.txt", 2}, {"<end>", 0}};
    for (const Case& c : {Case{"classic", classic, 0x800u}, Case{"HET", het, 0xC00u}}) {
        const std::vector<FileSpec> files{File("a.txt", 5, Layout::Whole), File("b\\c.txt", 6, Layout::Whole)};
        // The label doubles as the file name, and the second half of the test opens classic.vlq by
        // it.
        const std::string path = Save(BuildArchive(c.spec, files).bytes, std::string(c.label) + ".vlq");
        const HVARCHIVE h = Open(path, c.openFlags);
        ASSERT_NE(h, 0u) << c.label;
        const Walk walk = Run(h, "", 7);
        // The HET walk keeps the listfile's order, the classic one sorts.
        EXPECT_EQ(walk, once) << c.label;
    }
    const std::string path = m_dir.At("classic.vlq");
    HVARCHIVE w = 0;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &w));
    HVFILE added = nullptr;
    // Adding a file makes closing the archive write a new listfile, which is what the check at the
    // end reads.
    ASSERT_TRUE(VFileCreateFile(w, "new.txt", 3, 0, &added));
    ASSERT_TRUE(VFileWriteFile(added, "new", 3));
    VFileCloseFile(added);
    VFileCloseArchive(w);
    const HVARCHIVE again = Open(path);
    ASSERT_NE(again, 0u);
    void* text = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(VFileLoadFile(again, "(listfile)", &text, &size, 0, 0));
    // Each name ends in CR LF, the last one too, and the listfile does not name itself.
    EXPECT_EQ(std::string(static_cast<const char*>(text), size), "a.txt\r\nb\\c.txt\r\nnew.txt\r\n");
    VFileUnloadFile(text);
}

TEST_F(Enumerators, DeletionMarkersOnlyWhenAsked) {
    BuiltArchive built = BuildArchive(ArchiveSpec{}, {File("gone.txt", 5, Layout::Whole), File("kept.txt", 6, Layout::Whole)});
    // Block 0 is gone.txt. The change is made in the entry list, from which the whole block table
    // is then encoded again and laid over the old one; the number of entries is the same, so it
    // fits exactly.
    built.files[0].flags |= 0x02000000u;
    const std::vector<uint8_t> table = BlockTableBytes(built.files, true);
    std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<long>(built.blockTablePosition));
    const HVARCHIVE h = Open(Save(built.bytes));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Run(h, "", 7), (Walk{{"kept.txt", 2}, {"<end>", 0}}));
    // Bit 8 adds the markers, which come with status 4 in place of 2.
    EXPECT_EQ(Run(h, "", 0xF), (Walk{{"gone.txt", 4}, {"kept.txt", 2}, {"<end>", 0}}));
    EXPECT_TRUE(VFileIsDeleteMarker(h, "gone.txt", 0));
    EXPECT_FALSE(VFileIsDeleteMarker(h, "kept.txt", 0));
}

TEST_F(Enumerators, DirectoryArchiveTopFilesFirstThenEachDirectory) {
    m_dir.Write("tree/top.txt", "t");
    m_dir.Write("tree/b/in_b.txt", "b");
    m_dir.Write("tree/a/in_a.txt", "a");
    m_dir.Write("tree/a/deeper/d.txt", "d");
    const HVARCHIVE h = Open(m_dir.At("tree"));
    ASSERT_NE(h, 0u);
    // Here an empty path does report directories, unlike the walk over an archive file. Each
    // directory comes right before its content, and its own files come before its subdirectories.
    EXPECT_EQ(Run(h, "", 7), (Walk{{"top.txt", 2},
                                   {"a", 3},
                                   {"a\\in_a.txt", 2},
                                   {"a\\deeper", 3},
                                   {"a\\deeper\\d.txt", 2},
                                   {"b", 3},
                                   {"b\\in_b.txt", 2},
                                   {"<end>", 0}}));
    EXPECT_EQ(Run(h, "", 6), (Walk{{"top.txt", 2}, {"a", 3}, {"b", 3}, {"<end>", 0}}));
    // A path that climbs out of the opened directory is refused with error 161.
    EXPECT_EQ(Run(h, "../", 7), (Walk{{"<no enumerator>", -1}}));
    EXPECT_EQ(VFileGetLastError(), 161u);
}

// The listfile's size bound counts the archive's blocks, so the tables
// must be in before the listfile is read, however the archive was opened.
TEST_F(Enumerators, ThousandsOfNamesWhetherOrNotTheTablesWereLoadedAtOpen) {
    std::vector<FileSpec> files;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        // Names are 71 to 75 characters long, so 3000 of them make a listfile of more than 200,000
        // bytes.
        const std::string name = "Agent.app\\Contents\\Resources\\folder_" + std::to_string(i % 40) +
                                 "\\a_rather_long_resource_name_" + std::to_string(i) + ".dat";
        files.push_back(File(name, 1 + i % 7, Layout::Whole));
        expected.push_back(name);
    }
    ArchiveSpec spec;
    // The hash table needs room for all 3000 files and the listfile, and 4096 leaves some entries
    // free.
    spec.hashCount = 4096;
    const std::string path = Save(BuildArchive(spec, files).bytes, "many.vlq");
    // Both lists are sorted by bytes before they are compared, because the walk has an order of
    // its own.
    std::sort(expected.begin(), expected.end());
    for (const uint32_t openFlags : {0u, 0x800u}) {
        const HVARCHIVE h = Open(path, openFlags);
        ASSERT_NE(h, 0u) << openFlags;
        Enumerator* e = nullptr;
        ASSERT_TRUE(VFileOpenArchiveEnumerator(h, "", 7, &e)) << "open flags " << openFlags;
        std::vector<std::string> seen;
        std::vector<char> buffer(1025);
        int status = 0;
        // Does not use Run, which gives up after 100 entries. The loop stops at the first status
        // other than a file, and the check below makes sure that this was the normal end.
        while ((status = VFileEnumeratorNext(e, buffer.data(), 1025)) == ENUM_FILE) {
            seen.emplace_back(buffer.data());
        }
        VFileCloseArchiveEnumerator(e);
        EXPECT_EQ(status, ENUM_END) << openFlags;
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected) << "open flags " << openFlags;
    }
}

}  // namespace
