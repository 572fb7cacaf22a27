/*
 * Checks how an archive's special files are read: listfile text is split into names, attributes
 * are spread over the blocks, and patch metadata is handed out as text. The listfile parser and
 * the name walk run on plain strings, while the other tests build an archive in memory, save it
 * through the fixture and open it again. Damaged special files must leave the archive usable, so
 * those tests look for a message on stderr and then open a file by name.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/enum/enumerator.h"
#include "archive/special/listfile.h"
#include "archive/special/patch_metadata.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstring>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

// CR or LF ends a name, and one LF right behind it is swallowed. So "a\n\nb" holds no empty name,
// but in "a\r\rb" the second CR is not an LF and ends an empty one. Text after the last line end
// is dropped, as the c in "a\r\nb\nc" shows.
TEST(Listfile, LinesEndAtCROrLFAndTheirFollowingLF) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> names;
    };
    // The strings with a NUL are given explicit lengths, since building them from the bare literal
    // would stop at the NUL.
    const Case cases[] = {
        {"CR LF, LF, then text without an end", std::string("a\r\nb\nc"), {"a", "b"}},
        {"LF LF ends one line", std::string("a\n\nb\r\n"), {"a", "b"}},
        {"CR CR gives an empty name", std::string("a\r\rb\r"), {"a", "", "b"}},
        {"nothing", std::string(), {}},
        {"a NUL inside a name stays in it", std::string("x\0y\r\n", 5), {std::string("x\0y", 3)}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        ParseListfileText(c.text.data(), c.text.size(), &names);
        EXPECT_EQ(names, c.names) << c.label;
    }
}

// The stored "(listfile)" comes up in its own place, flagged as special, and is not repeated at
// the end. Just the two special names the store lacks follow after "y.txt".
TEST(Listfile, TheWalkAddsTheMissingSpecialNamesOnce) {
    const std::vector<std::string> store = {"x.txt", "(listfile)", "y.txt"};
    NameWalker walker(&store);
    std::vector<std::pair<std::string, bool>> seen;
    // Next returns false while it has a name to offer and true at the end, hence the negation.
    while (!walker.Next()) {
        seen.emplace_back(walker.name(), walker.isSpecial());
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"x.txt", false}, {"(listfile)", true}, {"y.txt", false}, {"(signature)", true}, {"(attributes)", true}};
    EXPECT_EQ(seen, expected);
    walker.Reset();
    ASSERT_FALSE(walker.Next());
    EXPECT_EQ(walker.name(), "x.txt");
}

class SpecialFiles : public ArchiveFixture {
protected:
    // 7 files, "(attributes)" with `attributes` and the listfile: 9 blocks.
    HVARCHIVE OpenWithAttributes(const std::vector<uint8_t>& attributes) {
        std::vector<FileSpec> files;
        for (int i = 0; i < 7; ++i) {
            files.push_back(File("f" + std::to_string(i), 20, Layout::Whole));
        }
        FileSpec a;
        a.name = "(attributes)";
        a.data = attributes;
        files.push_back(a);
        return Open(Save(BuildArchive(ArchiveSpec{}, files).bytes, "attr" + std::to_string(m_open.size()) + ".vlq"));
    }
    // Lays out an 8-byte header with the kinds bits in byte 4, then the arrays the bits ask for in
    // the order CRC32, MD5, delta bits. The counts are for 9 blocks, so kinds 5 gives 8 + 36 + 144
    // = 188 bytes and kinds 9 gives 8 + 36 + 1 = 45.
    static std::vector<uint8_t> Attributes(uint32_t kinds, std::size_t extra) {
        const uint32_t n = 9;
        std::vector<uint8_t> b(8, 0);
        b[0] = 100;
        b[4] = static_cast<uint8_t>(kinds);
        if (kinds & 1) {
            for (uint32_t i = 0; i < n; ++i) {
                // Each block gets its own value, so an array applied with a shift would show:
                // block 2 has to come out as 0x1002.
                const uint32_t crc = 0x1000 + i;
                for (int k = 0; k < 4; ++k) {
                    b.push_back(static_cast<uint8_t>(crc >> (8 * k)));
                }
            }
        }
        if (kinds & 4) {
            for (uint32_t i = 0; i < n; ++i) {
                b.insert(b.end(), 16, static_cast<uint8_t>(i + 1));
            }
        }
        if (kinds & 8) {
            b.push_back(0x04);  // block 2
        }
        b.insert(b.end(), extra, 0);
        return b;
    }
};

TEST_F(SpecialFiles, AttributesLoadIntoTheBlocksOrAreRejected) {
    struct Case {
        const char* label;
        uint32_t kinds;
        std::size_t extra;
        std::size_t size;
        bool loads;
    };
    const Case cases[] = {
        {"CRC32 and MD5 of 9 blocks", 5, 0, 188, true},
        {"one byte more", 5, 1, 189, false},
        {"CRC32 and delta bits", 9, 0, 45, true},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = Attributes(c.kinds, c.extra);
        ASSERT_EQ(bytes.size(), c.size) << c.label;
        // A rejected attributes file does not fail the opening, so the message is what tells the
        // cases apart. The capture has to start before the archive is opened.
        testing::internal::CaptureStderr();
        const HVARCHIVE h = OpenWithAttributes(bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(h, 0u) << c.label;
        EXPECT_EQ(err.find("Unable to read extra attributes") == std::string::npos, c.loads) << c.label;
        HVFILE f = nullptr;
        ASSERT_EQ(VFileOpenFile(h, "f2", 0, &f), 1) << c.label;
        // After a rejection nothing may have been applied, not even the CRC32 values that were
        // complete in the data. "f2" is the third file added and so block 2.
        EXPECT_EQ(VFileGetFileCRC(f), c.loads ? 0x1002u : 0u) << c.label;
        uint8_t md5[16];
        EXPECT_EQ(VFileGetFileMD5(f, md5), c.loads && (c.kinds & 4)) << c.label;
        EXPECT_EQ(f->file->entry.deltaFlag, c.loads && (c.kinds & 8) ? 1 : 0) << c.label;
        VFileCloseFile(f);
    }
}

TEST_F(SpecialFiles, BlocksAreFoundByTheirMD5) {
    std::vector<uint8_t> bytes(8, 0);
    bytes[0] = 100;
    bytes[4] = 4;
    for (int i = 0; i < 9; ++i) {
        bytes.insert(bytes.end(), 16, static_cast<uint8_t>(i % 3 + 1));  // blocks 0, 3, 6 share one
    }
    const HVARCHIVE h = OpenWithAttributes(bytes);
    ASSERT_NE(h, 0u);
    uint8_t md5[16];
    std::memset(md5, 1, sizeof md5);
    struct Case {
        int64_t from;
        int64_t found;
    };
    // A search takes the first match above the given block: from 1 that is 3, from 4 it is 6.
    // Above 7 no match is left, and the last one, 6, comes back instead of a wrap to block 0.
    for (const Case c : {Case{-1, 0}, Case{1, 3}, Case{4, 6}, Case{7, 6}}) {
        int64_t block = c.from;
        EXPECT_TRUE(VFileFindBlockByMD5(h, md5, &block)) << c.from;
        EXPECT_EQ(block, c.found) << c.from;
    }
    std::memset(md5, 9, sizeof md5);
    // A failed search must leave the index as it was.
    int64_t block = -1;
    EXPECT_FALSE(VFileFindBlockByMD5(h, md5, &block));
    EXPECT_EQ(block, -1);
}

TEST_F(SpecialFiles, PatchMetadataIsHandedOutWithItsTerminator) {
    FileSpec meta;
    meta.name = "(patch_metadata)";
    const std::string text = "base=1\n";
    meta.data.assign(text.begin(), text.end());
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, {meta}).bytes));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> out;
    ASSERT_TRUE(VFileGetPatchMetadata(h, &out));
    ASSERT_EQ(out.size(), text.size() + 1);
    // The compared length is 8, one more than the text, so the literal's own NUL is checked
    // against the added terminator.
    EXPECT_EQ(std::memcmp(out.data(), "base=1\n", out.size()), 0);
    const HVARCHIVE none = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes, "none.vlq"));
    EXPECT_FALSE(VFileGetPatchMetadata(none, &out));
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class ListfileBounds : public ArchiveFixture {};

TEST_F(ListfileBounds, AListfileClaimingGigabytesIsRefusedBeforeDecoding) {
    BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
    StoredFile& lf = built.files.back();  // "(listfile)"
    lf.flags |= 0x01000200u;              // single unit, compressed
    lf.fileSize = 1u << 30;
    const std::vector<uint8_t> table = BlockTableBytes(built.files, true);
    // The number of entries is unchanged, so the new table has the old one's length and can be
    // laid over it without moving anything else.
    std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<long>(built.blockTablePosition));
    const HVARCHIVE h = Open(Save(built.bytes));
    ASSERT_NE(h, 0u);
    // Capturing starts after the opening, which must succeed. The claimed size is refused when the
    // enumerator reads the listfile.
    testing::internal::CaptureStderr();
    Enumerator* e = nullptr;
    EXPECT_FALSE(VFileOpenArchiveEnumerator(h, "", 7, &e));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is too large"), std::string::npos);
    // The archive still works by name.
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 1);
    VFileCloseFile(f);
}

}  // namespace
