/*
 * Builds archive images in memory, damages chosen bytes, saves them to a temporary folder and
 * opens them through the library. The tests then check the handle, the error code, the place of
 * the header and the contents of the files. The fixture closes the handles it has recorded when a
 * test ends: Open records its own, while those from other calls are handed over with Keep.
 * Streaming is imitated by RangeLocality objects that live on the test's stack, so each is
 * installed just for the calls that need it and the previous one is put back before it goes away.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/file_locality.h"
#include "archive/io/range_locality.h"
#include "archive/enum/enumerator.h"
#include "archive/open/archive_header.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/md5.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

// Writes the lowest byte first, so 48 becomes 48, 0, 0, 0. Nothing is checked here: four bytes
// must exist at `at`.
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

class ArchiveOpen : public ArchiveFixture {
protected:
    // Every file of `files` loads from the archive with its bytes.
    void ExpectFiles(HVARCHIVE h, const std::vector<FileSpec>& files, const std::string& label) {
        for (const FileSpec& f : files) {
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) << label << " " << f.name;
            // The sizes must agree before the comparison, which reads `size` bytes from both
            // buffers. A failed assertion leaves only this helper, so the calling test goes on.
            ASSERT_EQ(size, f.data.size()) << label << " " << f.name;
            EXPECT_EQ(std::memcmp(buffer, f.data.data(), size), 0) << label << " " << f.name;
            VFileUnloadFile(buffer);
        }
    }
};

TEST_F(ArchiveOpen, EveryHeaderVersionOpensAndReads) {
    struct Case {
        const char* label;
        ArchiveSpec spec;
    };
    auto spec = [](uint16_t version, uint32_t headerSize) {
        ArchiveSpec s;
        s.version = version;
        s.headerSize = headerSize;
        return s;
    };
    // Version 2 is tried with both of its accepted header sizes, 68 and 44; the test of rejected
    // headers uses 48, which is neither.
    std::vector<Case> cases = {{"v0", spec(0, 0)}, {"v1", spec(1, 0)}, {"v2 size 68", spec(2, 68)},
                               {"v2 size 44", spec(2, 44)}, {"v3", spec(3, 0)}};
    cases.push_back({"v3 chunk MD5s", spec(3, 0)});
    cases.back().spec.md5ChunkSize = 4096;
    cases.push_back({"v1 extended table", spec(1, 0)});
    cases.back().spec.extendedTable = true;
    cases.push_back({"v1 compressed hash table", spec(1, 0)});
    cases.back().spec.compressHashTable = true;
    cases.push_back({"v3 at 1024", spec(3, 0)});
    cases.back().spec.headerAt = 1024;
    for (const Case& c : cases) {
        const std::vector<FileSpec> files = MixedFiles();
        const BuiltArchive built = BuildArchive(c.spec, files);
        // The label serves as the file name, so a case does not overwrite an archive that an
        // earlier one still holds open until the test ends.
        const HVARCHIVE h = Open(Save(built.bytes, std::string(c.label) + ".vlq"));
        ASSERT_NE(h, 0u) << c.label << " error " << VFileGetLastError();
        ExpectFiles(h, files, c.label);
        VellioArchive* a = GetArchivePtr(h, false);
        EXPECT_EQ(a->headerOffset, c.spec.headerAt) << c.label;
        // A version 2 archive is reported as version 1 once it is open; the other versions are
        // reported as they stand in the file.
        EXPECT_EQ(a->FormatVersion(), c.spec.version == 2 ? 1 : c.spec.version) << c.label;
        EXPECT_EQ(a->sectorSize, 4096u) << c.label;
        EXPECT_EQ(a->compressTables, c.spec.compressHashTable ? 1 : 0) << c.label;
    }
}

TEST_F(ArchiveOpen, HeaderPlacementAndScan) {
    struct Case {
        const char* label;
        uint64_t headerAt;
        bool userData;
        uint32_t flags;
        bool opens;
    };
    // Flag 0x8 turns off the search in 512-byte steps but not the jump that a user-data header
    // asks for. So a header at 1024 is missed with 0x808, while one at 512 is still reached
    // through the user-data header at the start of the file.
    const Case cases[] = {
        {"found after two 512-byte steps", 1024, false, 0x800, true},
        {"no scan with flag 0x8", 1024, false, 0x808, false},
        {"user-data header leads to 512", 512, true, 0x800, true},
        {"user-data header with flag 0x8", 512, true, 0x808, true},
    };
    for (const Case& c : cases) {
        ArchiveSpec s;
        s.headerAt = c.headerAt;
        s.userData = c.userData;
        s.userDataBytes = {'u', 's', 'e', 'r'};
        const HVARCHIVE h = Open(Save(BuildArchive(s, MixedFiles()).bytes), c.flags);
        EXPECT_EQ(h != 0, c.opens) << c.label;
        // Without a handle there is nothing more to look at, so the case ends once its error code
        // is checked.
        if (h == 0) {
            EXPECT_EQ(VFileGetLastError(), 108u) << c.label;
            continue;
        }
        VellioArchive* a = GetArchivePtr(h, false);
        EXPECT_EQ(a->headerOffset, c.headerAt) << c.label;
        // The user bytes follow a 12-byte header of their own, whose last field, at byte 8, is the
        // position of the archive header. The offset is 0 when there is no such header.
        EXPECT_EQ(a->userDataOffset, c.userData ? 12u : 0u) << c.label;
        if (c.userData) {
            HVFILE u = nullptr;
            ASSERT_TRUE(VFileOpenArchiveUserData(h, &u)) << c.label;
            char text[8] = {};
            uint32_t count = 0;
            // Eight bytes are asked for and four exist: the read still succeeds, and `count` tells
            // how many arrived. The text is built from that count, so padding after the data would
            // show.
            EXPECT_TRUE(VFileReadFile(u, text, sizeof text, &count));
            EXPECT_EQ(std::string(text, count), "user") << c.label;
            VFileCloseFile(u);
        }
    }
}

TEST_F(ArchiveOpen, RejectedHeadersFailWithNotAnArchive) {
    struct Case {
        const char* label;
        void (*damage)(std::vector<uint8_t>&);
    };
    // Cases that edit a version 3 field call SealHeader afterwards so that the header's own MD5
    // fits again. Otherwise the checksum would reject them first and the field's own check would
    // never be reached. The MD5 case leaves that call out on purpose.
    const Case cases[] = {
        {"v2 header size 48", [](std::vector<uint8_t>& b) { b[12] = 2; Put32(b, 4, 48); }},
        {"hash table position 0", [](std::vector<uint8_t>& b) {
             Put32(b, 16, 0);
             SealHeader(&b, 0);
         }},
        {"hash table past the end", [](std::vector<uint8_t>& b) {
             Put32(b, 16, static_cast<uint32_t>(b.size() + 16));
             SealHeader(&b, 0);
         }},
        {"v3 MD5 mismatch", [](std::vector<uint8_t>& b) { b[200] ^= 1; }},
        {"v3 table size beyond the archive", [](std::vector<uint8_t>& b) {
             // This claims a table of 1 MiB, while the four files together hold only 18397 bytes
             // before compression.
             Put32(b, 76, 0x100000u);
             SealHeader(&b, 0);
         }},
        {"v3 64-bit table size that wraps", [](std::vector<uint8_t>& b) {
             // The two halves form 0xFFFFFFFFFFFFFFF0. Added to a position such as 0x1000 in 64
             // bits this wraps to 0xFF0, which looks like an end inside the file, so the check
             // must not rely on the plain sum.
             Put32(b, 68, 0xFFFFFFF0u);
             Put32(b, 72, 0xFFFFFFFFu);
             SealHeader(&b, 0);
         }},
        {"user-data header pointing at 0", [](std::vector<uint8_t>& b) {
             // The position 0 leads back to the user-data header itself, so it has to be refused
             // instead of followed.
             Put32(b, 0, 0x1B514C56u);
             Put32(b, 8, 0);
         }},
        {"file cut inside the header", [](std::vector<uint8_t>& b) { b.resize(40); }},
    };
    // With repair off, a damaged header is judged as it stands and no attempt is made to fetch it
    // again.
    VFileSetRepairDisabled(true);
    for (const Case& c : cases) {
        ArchiveSpec s;
        s.version = 3;
        std::vector<uint8_t> bytes = BuildArchive(s, MixedFiles()).bytes;
        c.damage(bytes);
        // Cleared for each case, so that the 108 of the case before cannot satisfy the check.
        VFileSetLastError(0);
        EXPECT_EQ(Open(Save(bytes)), 0u) << c.label;
        EXPECT_EQ(VFileGetLastError(), 108u) << c.label;
    }
}

TEST_F(ArchiveOpen, ScanGoesOnPastABadHeader) {
    VFileSetRepairDisabled(true);
    ArchiveSpec s;
    s.version = 3;
    s.headerAt = 512;
    std::vector<uint8_t> bytes = BuildArchive(s, MixedFiles()).bytes;
    // A damaged version 3 header at 0 in front of the good one.
    std::vector<uint8_t> bad = BuildArchive(s, MixedFiles()).bytes;
    // Copies the 208 bytes of the version 3 header to the front of the file, where the search
    // looks first. The flipped byte 100 lies in that copy, so its MD5 fails and the search has to
    // take another step to reach the intact header at 512.
    std::copy(bad.begin() + 512, bad.begin() + 720, bytes.begin());
    bytes[100] ^= 1;
    const HVARCHIVE h = Open(Save(bytes));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetArchivePtr(h, false)->headerOffset, 512u);
}

TEST_F(ArchiveOpen, ConcatenatedArchivesFirstOrLast) {
    std::vector<FileSpec> first = {File("one.txt", 10, Layout::Whole)};
    std::vector<FileSpec> second = {File("two.txt", 20, Layout::Whole)};
    std::vector<uint8_t> bytes = BuildArchive(ArchiveSpec{}, first).bytes;
    // Rounds up to the next multiple of 512, since the search looks for headers only there: 1300
    // bytes would be padded to 1536. An image that already ends on a multiple gets no padding.
    const uint64_t at = (bytes.size() + 511) / 512 * 512;
    bytes.resize(at, 0);
    const std::vector<uint8_t> tail = BuildArchive(ArchiveSpec{}, second).bytes;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string path = Save(bytes);
    const HVARCHIVE h1 = Open(path, 0x800);
    ASSERT_NE(h1, 0u);
    EXPECT_EQ(GetArchivePtr(h1, false)->headerOffset, 0u);
    ExpectFiles(h1, first, "first");
    // The added flag 0x20 makes the open settle on the last header in the file instead of the
    // first. Both handles stay open on the same file, each with its own header offset and tables.
    const HVARCHIVE h2 = Open(path, 0x820);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(GetArchivePtr(h2, false)->headerOffset, at);
    ExpectFiles(h2, second, "last");
}

TEST_F(ArchiveOpen, TruncatedTablesFailTheTableLoad) {
    const BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
    std::vector<uint8_t> cut = built.bytes;
    // Only eight bytes of the block table remain. Its position is still inside the file, so the
    // header passes and the failure comes from loading the tables, with 2200 instead of the 108 of
    // a bad header.
    cut.resize(static_cast<std::size_t>(built.blockTablePosition + 8));
    EXPECT_EQ(Open(Save(cut)), 0u);
    EXPECT_EQ(VFileGetLastError(), 2200u);
    // Opened without loading, the tables fail on first use and every
    // lookup then fails cleanly.
    const HVARCHIVE h = Open(Save(cut, "lazy.vlq"), 0);
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 0);
    // The lookup reports the code of a file that is not there, not the 2200 of the failed table
    // load.
    EXPECT_EQ(VFileGetLastError(), 2u);
}

TEST_F(ArchiveOpen, BlockIndexBeyondTheBlockTableFailsTheLoad) {
    ArchiveSpec s;
    // Without a list file the archive holds a single name, so the hash table laid anew below needs
    // just one entry.
    s.listfile = false;
    std::vector<FileSpec> files = {File("a.txt", 10, Layout::Whole)};
    BuiltArchive built = BuildArchive(s, files);
    // Re-lay the hash table with a block index of 0xFFFFFFFE (deleted).
    Builder b;
    // The new table is copied over the old one in place, so it must have the same 16 slots. The
    // name matches, but its block index lies far beyond a block table with one file.
    std::vector<uint8_t> table = b.HashTableBytes(16, {{"a.txt", 0, 0, 0xFFFFFFFEu}}, true);
    std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<long>(built.hashTablePosition));
    EXPECT_EQ(Open(Save(built.bytes)), 0u);
    EXPECT_EQ(VFileGetLastError(), 2200u);
}

// Stands in for streaming: the archive counts as streamed, and marking a
// range missing "downloads" the good bytes again.
class RepairingLocality : public RangeLocality {
public:
    // Repair is tried only on streamed files, so this answers true for any handle. Ranges are
    // reported present as well, so the open reads the damaged bytes instead of stopping at missing
    // ones.
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return true; }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        ++marked;
        // Opening for both reading and writing keeps the rest of the file, where plain output
        // would empty it. The stream closes when the function returns, so the bytes are written
        // out before the library reads them again. The range must lie inside `good`.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(good.data() + offset), static_cast<std::streamsize>(length));
        return true;
    }
    std::string path;
    std::vector<uint8_t> good;
    int marked = 0;
};

TEST_F(ArchiveOpen, ATableThatFailsItsMD5IsRepairedOrRefused) {
    ArchiveSpec s;
    s.version = 3;
    s.md5ChunkSize = 4096;
    const BuiltArchive built = BuildArchive(s, MixedFiles());
    std::vector<uint8_t> damaged = built.bytes;
    // One flipped bit in the hash table is enough: the header keeps the MD5 of the intact table,
    // and the header itself stays valid.
    damaged[static_cast<std::size_t>(built.hashTablePosition + 3)] ^= 0x40;

    VFileSetRepairDisabled(true);
    EXPECT_EQ(Open(Save(damaged, "refused.vlq")), 0u);
    EXPECT_EQ(VFileGetLastError(), 2200u);

    VFileSetRepairDisabled(false);
    RepairingLocality locality;
    locality.good = built.bytes;
    locality.path = Save(damaged, "repaired.vlq");
    RangeLocality* previous = SetRangeLocality(&locality);
    const HVARCHIVE h = Open(locality.path);
    // Put back before the assertions, because a failed one leaves the test and would leave the
    // library pointing at a destroyed object.
    SetRangeLocality(previous);
    ASSERT_NE(h, 0u);
    // One fetch has to be enough: the bytes read again must pass the check, or the range would be
    // marked again or the open would fail.
    EXPECT_EQ(locality.marked, 1);
    ExpectFiles(h, MixedFiles(), "repaired");
    // The logs are closed first so that their text is in the file before it is read.
    Valdrex::Log::CloseAll();
    const std::string log = Testing::TempDir::Read(m_dir.At("Logs/repair-on-demand.log"));
    EXPECT_NE(log.find("Detected Vellio B/H table error: file = " + locality.path), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully re-read and verify the bad section"), std::string::npos) << log;
    // Repair on, but the archive is not streamed: nothing can fetch it again.
    EXPECT_EQ(Open(Save(damaged, "readonly.vlq")), 0u);
    Valdrex::Log::CloseAll();
    EXPECT_NE(Testing::TempDir::Read(m_dir.At("Logs/repair-on-demand.log"))
                  .find("Could not repair because the storage file (\"" + m_dir.At("readonly.vlq") + "\") is readonly."),
              std::string::npos);

    // Without a chunk size the header MD5s are not checked at all.
    ArchiveSpec plain;
    plain.version = 3;
    BuiltArchive unchecked = BuildArchive(plain, MixedFiles());
    unchecked.bytes[128] ^= 1;  // the hash table's MD5
    // The header's own MD5 is made to fit the edited field, which leaves the hash table's MD5 as
    // the only one that is wrong.
    SealHeader(&unchecked.bytes, 0);
    EXPECT_NE(Open(Save(unchecked.bytes, "unchecked.vlq")), 0u);
}

TEST_F(ArchiveOpen, PathsResolveAgainstTheBasePath) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes, "rel.vlq");
    // From here on a relative name is looked up in the test's folder. A missing file gives the
    // same code 2 whether it is named in full or relative to that folder.
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    EXPECT_NE(Open("rel.vlq"), 0u);
    EXPECT_EQ(Open(m_dir.At("missing.vlq")), 0u);
    EXPECT_EQ(VFileGetLastError(), 2u);
    EXPECT_EQ(Open("missing.vlq"), 0u);
    EXPECT_EQ(VFileGetLastError(), 2u);
}

// A refused open an earlier call left in the thread's error chain does not
// make a missing archive one that would not open.
TEST_F(ArchiveOpen, AMissingArchiveIsMissingWhateverAnEarlierCallLeft) {
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    // The fixture emptied the chain during set-up, so this record is the only one that the open
    // below could mistake for its own.
    Valdrex::RecordError(4, "an earlier open was refused", Valdrex::ERROR_SOURCE_POSIX);
    EXPECT_EQ(Open("missing.vlq"), 0u);
    EXPECT_EQ(VFileGetLastError(), 2u);
}

TEST_F(ArchiveOpen, FromAnOpenFileTheCallerKeepsItsHandle) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes);
    HVFILE file = nullptr;
    // The result tells where a file came from: 2 for one on disk, 1 for one inside an archive.
    // Handle 0 names no particular archive, and here the path leads to the disk file itself.
    ASSERT_EQ(VFileOpenFile(0, path.c_str(), 9, &file), 2);
    HVARCHIVE h = 0;
    ASSERT_TRUE(VFileOpenArchiveFromFile(file, "agent", 0, 0, &h));
    Keep(h);
    // The caller closes its file while the archive is open. The reads that follow succeed only if
    // the archive does not depend on that handle.
    VFileCloseFile(file);
    ExpectFiles(h, MixedFiles(), "from file");
    // The archive is found by the name given when it was opened, not by its path, and upper or
    // lower case does not matter.
    EXPECT_EQ(FindOpenArchive("AGENT", nullptr), h);
}

TEST_F(ArchiveOpen, ViewsLookUpBelowTheirPrefix) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVARCHIVE view = 0;
    ASSERT_TRUE(VFileOpenArchiveView(h, "dir", 2, &view));
    Keep(view);
    HVARCHIVE inner = 0;
    ASSERT_TRUE(VFileOpenArchiveView(view, "sub", 2, &inner));
    Keep(inner);
    // A view opened on a view hangs directly on the real archive, with the prefixes joined:
    // "e.bin" in `inner` stands for "dir\sub\e.bin".
    EXPECT_EQ(GetArchivePtr(inner, false)->parentHandle, h);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(view, "b.bin", 0, &f), 1);
    EXPECT_EQ(VFileGetFileSize(f), 9000);
    VFileCloseFile(f);
    EXPECT_EQ(VFileOpenFile(inner, "e.bin", 0, &f), 1);
    VFileCloseFile(f);
    // The archive does hold this name, but outside the prefix. A view must not fall back to the
    // names of the whole archive.
    EXPECT_EQ(VFileOpenFile(view, "a.txt", 0, &f), 0);
    // The prefix was given as "dir" and is found as "DIR\", so the search ignores case and the
    // view's prefix ends in a backslash.
    EXPECT_EQ(FindOpenArchive(GetArchivePtr(h, false)->name.c_str(), "DIR\\"), view);
}

TEST_F(ArchiveOpen, DirectoryArchivesKeepNamesInsideTheirFolder) {
    m_dir.Write("tree/inner/x.txt", "inside");
    m_dir.Write("secret.txt", "outside");
    // A folder opens as an archive too, and its files are reported with 2 because they are read
    // from disk.
    const HVARCHIVE h = Open(m_dir.At("tree"));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "inner\\x.txt", 0, &f), 2);
    VFileCloseFile(f);
    // The outside file exists, so only a refusal of the name can keep it from opening. The last
    // two names would stay inside the folder and are refused all the same: empty and "." parts are
    // not accepted, wherever the path would lead.
    for (const char* bad : {"..\\secret.txt", "inner/../../secret.txt", "/etc/passwd", "inner//x.txt", "./inner/x.txt"}) {
        VFileSetLastError(0);
        EXPECT_EQ(VFileOpenFile(h, bad, 0, &f), 0) << bad;
        // Before the first pass `f` still holds the handle closed above, so a null here shows that
        // a failed open clears the result.
        EXPECT_EQ(f, nullptr) << bad;
    }
    HVARCHIVE view = 0;
    // A view's prefix follows the same rule as a file name, but the refusal has a code of its own,
    // 161.
    EXPECT_FALSE(VFileOpenArchiveView(h, "../", 0, &view));
    EXPECT_EQ(VFileGetLastError(), 161u);
    ASSERT_TRUE(VFileOpenArchiveView(h, "inner", 0, &view));
    Keep(view);
    EXPECT_EQ(VFileOpenFile(view, "x.txt", 0, &f), 2);
    VFileCloseFile(f);
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class ExtendedTables : public ArchiveFixture {};

TEST_F(ExtendedTables, HetAndBetReplaceTheClassicTablesOrFallBack) {
    struct Case {
        const char* label;
        uint32_t flags;
        uint32_t chunk;
        bool damageBet;
        bool extendedInMemory;
    };
    // 0xC00 is the usual 0x800 together with 0x400, which asks for the extended tables. The
    // damaged case expects them in memory as well, built anew from the classic ones.
    const Case cases[] = {
        {"extended tables asked", 0xC00, 0, false, true},
        {"with chunk MD5s", 0xC00, 4096, false, true},
        {"classic tables unless asked", 0x800, 0, false, false},
        {"a damaged BET falls back to the classic tables", 0xC00, 0, true, true},
    };
    for (const Case& c : cases) {
        ArchiveSpec s;
        s.version = 3;
        s.hetBet = true;
        s.md5ChunkSize = c.chunk;
        BuiltArchive built = BuildArchive(s, MixedFiles());
        if (c.extendedInMemory && !c.damageBet) {
            // Only the HET and BET can serve: the classic hash table names nothing.
            const auto at = built.bytes.begin() + static_cast<long>(built.hashTablePosition);
            // The order matters: first the table is spoiled, then its MD5 in the header is
            // computed again, then the header is sealed, since the seal covers that MD5. In the
            // case with chunk MD5s the table would otherwise fail its checksum, and the test would
            // not reach the lookup.
            std::fill(at, at + static_cast<long>(built.hashTableSize), 0x5A);
            Valdrex::Hash::MD5(&built.bytes[128], &*at, static_cast<std::size_t>(built.hashTableSize));
            SealHeader(&built.bytes, 0);
        }
        if (c.damageBet) {
            built.bytes[static_cast<std::size_t>(built.betPosition)] ^= 0xFF;  // its signature
            const std::size_t md5 = 160;
            // The MD5 is computed over the damaged table, so the checksum holds and only the wrong
            // signature can give the BET away.
            Valdrex::Hash::MD5(&built.bytes[md5], &built.bytes[static_cast<std::size_t>(built.betPosition)],
                               static_cast<std::size_t>(built.betSize));
            SealHeader(&built.bytes, 0);
        }
        const HVARCHIVE h = Open(Save(built.bytes, std::string(c.label) + ".vlq"), c.flags);
        ASSERT_NE(h, 0u) << c.label;
        VellioArchive* a = GetArchivePtr(h, false);
        // With 0x400 the extended tables are used; a damaged BET makes the
        // loader build them from the classic tables instead.
        EXPECT_EQ(a->betTable != nullptr, c.extendedInMemory) << c.label;
        EXPECT_EQ(a->hashTable.empty(), c.extendedInMemory) << c.label;
        for (const FileSpec& f : MixedFiles()) {
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) << c.label << " " << f.name;
            EXPECT_EQ(size, f.data.size());
            EXPECT_EQ(std::memcmp(buffer, f.data.data(), size), 0) << c.label << " " << f.name;
            VFileUnloadFile(buffer);
        }
        HVFILE missing = nullptr;
        // A name that is not in the archive must fail with either kind of table, so a lookup
        // cannot simply return some entry.
        EXPECT_EQ(VFileOpenFile(h, "not there", 0, &missing), 0) << c.label;
    }
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

// A streamed file of which nothing or everything has arrived.
class FixedLocality : public RangeLocality {
public:
    explicit FixedLocality(bool present) : m_present(present) {}
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override {
        // Counts the questions, so that a test can tell an open that checked its ranges from one
        // that never asked.
        ++asked;
        return m_present;
    }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return false; }
    int asked = 0;

private:
    bool m_present;
};

class StreamedOpen : public ArchiveFixture {};

TEST_F(StreamedOpen, EveryRangeMustBeLocalAndTheFlagIsClearedAfterwards) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes);
    FixedLocality absent(false);
    RangeLocality* previous = SetRangeLocality(&absent);
    // 0x20000 demands that what the open reads has already arrived. With nothing present it fails
    // with 2100, not with the code of a bad header.
    EXPECT_EQ(Open(path, 0x20800), 0u);
    EXPECT_EQ(VFileGetLastError(), 2100u);
    FixedLocality present(true);
    // This replaces `absent` directly, so `previous` still holds the locality from before the test
    // and is the one put back later.
    SetRangeLocality(&present);
    const HVARCHIVE h = Open(path, 0x20800);
    SetRangeLocality(previous);
    ASSERT_NE(h, 0u);
    EXPECT_GT(present.asked, 2);  // the header window and each table
    // The demand applies to the opening alone; the flag is taken out of the stored ones once the
    // archive is open.
    EXPECT_EQ(GetArchivePtr(h, false)->openFlags & 0x20000u, 0u);
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class BackupOnOpen : public ArchiveFixture {};

TEST_F(BackupOnOpen, AnInterruptedChangeIsUndoneWhenTheArchiveIsOpened) {
    const BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
    const std::string path = Save(built.bytes);
    {
        HVARCHIVE h = 0;
        // Opened directly and not through Open, because the handle is discarded in this block and
        // the fixture must not close it a second time.
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x810, &h));
        ASSERT_TRUE(SaveWriteCacheBackup(GetArchivePtr(h, false)));
        // Discarding gives up the handle without finishing the change, so the backup file stays
        // behind as it would after a process that died.
        VFileDiscardArchive(h);
    }
    ASSERT_TRUE(Testing::TempDir::Exists(path + ".writeCacheBackup"));
    // The change got as far as wrecking the tables.
    std::vector<uint8_t> wrecked = built.bytes;
    // Everything from the hash table to the end of the file is overwritten. Save uses the same
    // default name again, so the wrecked archive lies beside the backup made for it.
    std::fill(wrecked.begin() + static_cast<long>(built.hashTablePosition), wrecked.end(), 0x77);
    Save(wrecked);
    const HVARCHIVE h = Open(path);
    ASSERT_NE(h, 0u) << VFileGetLastError();
    // The backup is used up by the open. If it stayed, the next open would undo the changes made
    // in between.
    EXPECT_FALSE(Testing::TempDir::Exists(path + ".writeCacheBackup"));
    void* buffer = nullptr;
    uint32_t size = 0;
    // Finding and reading this file needs both tables, so it shows that they were restored and not
    // merely that the header was accepted.
    ASSERT_TRUE(VFileLoadFile(h, "dir\\b.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(size, 9000u);
    VFileUnloadFile(buffer);
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

// Marking a range missing puts the good bytes back, as a download would.
class RefetchingLocality : public RangeLocality {
public:
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return true; }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        ++marked;
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Cuts the range to what `good` holds. With 20000 good bytes, a range of 512 at 19900
        // yields 100 bytes and one at 25000 yields none; the inner minimum keeps the unsigned
        // subtraction from wrapping.
        const uint64_t n = std::min<uint64_t>(length, good.size() - std::min<uint64_t>(offset, good.size()));
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(good.data() + offset), static_cast<std::streamsize>(n));
        return true;
    }
    std::string path;
    std::vector<uint8_t> good;
    int marked = 0;
};

class HeaderRepair : public ArchiveFixture {};

TEST_F(HeaderRepair, ADamagedHeaderIsFetchedAgain) {
    struct Case {
        const char* label;
        uint16_t version;
        uint32_t flags;
        std::size_t damageAt;
    };
    // Byte 20 lies inside the version 3 header, where only its MD5 reveals the change. The version
    // 1 case spoils the very first byte, and flag 0x8 allows the header at the start only, so the
    // open knows which bytes to fetch again.
    const Case cases[] = {
        {"v3 header MD5 mismatch", 3, 0x800, 20},
        {"bad header where flag 0x8 wants it", 1, 0x808, 0},
    };
    for (const Case& c : cases) {
        ArchiveSpec s;
        s.version = c.version;
        const BuiltArchive built = BuildArchive(s, MixedFiles());
        std::vector<uint8_t> damaged = built.bytes;
        damaged[c.damageAt] ^= 0x10;
        RefetchingLocality locality;
        locality.good = built.bytes;
        locality.path = Save(damaged, std::string(c.label) + ".vlq");
        RangeLocality* previous = SetRangeLocality(&locality);
        const HVARCHIVE h = Open(locality.path, c.flags);
        SetRangeLocality(previous);
        ASSERT_NE(h, 0u) << c.label;
        // The header is fetched once and then accepted; a second request would mean that the good
        // bytes were not read again.
        EXPECT_EQ(locality.marked, 1) << c.label;
        EXPECT_EQ(GetArchivePtr(h, false)->headerOffset, 0u) << c.label;
        // Without streaming the same damage is not an archive.
        Save(damaged, std::string(c.label) + ".vlq");
        EXPECT_EQ(Open(locality.path, c.flags), 0u) << c.label;
        EXPECT_EQ(VFileGetLastError(), 108u) << c.label;
    }
}

class Locality : public ArchiveFixture {};

TEST_F(Locality, AnArchivedFileIsLocalWhenItsStoredBytesAre) {
    const HVARCHIVE h = Open(Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "dir\\b.bin", 0, &f), 1);
    EXPECT_TRUE(IsArchiveFileRangeLocal(f, false));  // nothing streams
    FixedLocality absent(false);
    RangeLocality* previous = SetRangeLocality(&absent);
    EXPECT_FALSE(IsArchiveFileRangeLocal(f, false));
    // A null file counts as local even while nothing is present, since it has no bytes to wait
    // for.
    EXPECT_TRUE(IsArchiveFileRangeLocal(nullptr, false));
    SetRangeLocality(previous);
    EXPECT_NE(VFileGetUnderlyingFile(f), nullptr);
    VFileCloseFile(f);
    EXPECT_TRUE(VFileCheckArchiveLayout(h));
    EXPECT_TRUE(VFileArchiveHasTables(h));
}

}  // namespace

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class NestedArchive : public ArchiveFixture {};

TEST_F(NestedArchive, AnArchiveStoredInAnotherOpensFromItsFile) {
    // The inner archive is stored once as plain bytes and once in compressed sectors, so its
    // tables and files are read both directly and through decompression.
    for (const Layout layout : {Layout::Whole, Layout::Sectored}) {
        ArchiveSpec innerSpec;
        innerSpec.headerAt = 512;  // found by the scan inside the stored file
        FileSpec inner;
        inner.name = "Setup.vlq";
        inner.data = BuildArchive(innerSpec, MixedFiles()).bytes;
        inner.layout = layout;
        inner.sectorSize = 4096;
        inner.zlib = layout == Layout::Sectored;
        ArchiveSpec outerSpec;
        outerSpec.headerAt = 1024;
        // Each pass gets its own file name, because the archives of the first pass stay open until
        // the test ends.
        const HVARCHIVE outer =
            Open(Save(BuildArchive(outerSpec, {inner, File("x.txt", 3, Layout::Whole)}).bytes,
                      layout == Layout::Whole ? "whole.vlq" : "sectored.vlq"));
        ASSERT_NE(outer, 0u);
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(outer, "Setup.vlq", 0, &file), 1);
        HVARCHIVE h = 0;
        ASSERT_TRUE(VFileOpenArchiveFromFile(file, "Setup.vlq", 1, 0x800, &h));
        Keep(h);
        VFileCloseFile(file);
        // The offset counts from the start of the stored file, not of the file on disk. The outer
        // header sits at 1024, so a mix-up of the two would show.
        EXPECT_EQ(GetArchivePtr(h, false)->headerOffset, 512u);
        for (const FileSpec& f : MixedFiles()) {
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0)) << f.name;
            EXPECT_EQ(size, f.data.size());
            EXPECT_EQ(std::memcmp(buffer, f.data.data(), size), 0) << f.name;
            VFileUnloadFile(buffer);
        }
        // Priority 1 puts the inner archive's names first in searches.
        HVFILE found = nullptr;
        // Handle 0 searches the open archives, and the outer one does not hold this name. On the
        // second pass the inner archive of the first is still open with the same priority, so the
        // check also expects the later one to come first.
        ASSERT_EQ(VFileOpenFile(0, "a.txt", 0, &found), 1);
        EXPECT_EQ(VFileGetFileOwnerHandle(found), h);
        VFileCloseFile(found);
    }
}

}  // namespace
