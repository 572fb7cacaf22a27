#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/range_locality.h"
#include "archive/open/archive_header.h"
#include "core/file/file_api.h"
#include "tests/archive/open/archive_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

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
        const HVARCHIVE h = Open(Save(built.bytes, std::string(c.label) + ".vlq"));
        ASSERT_NE(h, 0u) << c.label << " error " << VFileGetLastError();
        ExpectFiles(h, files, c.label);
        VellioArchive* a = GetArchivePtr(h, false);
        EXPECT_EQ(a->headerOffset, c.spec.headerAt) << c.label;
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
        if (h == 0) {
            EXPECT_EQ(VFileGetLastError(), 108u) << c.label;
            continue;
        }
        VellioArchive* a = GetArchivePtr(h, false);
        EXPECT_EQ(a->headerOffset, c.headerAt) << c.label;
        EXPECT_EQ(a->userDataOffset, c.userData ? 12u : 0u) << c.label;
        if (c.userData) {
            HVFILE u = nullptr;
            ASSERT_TRUE(VFileOpenArchiveUserData(h, &u)) << c.label;
            char text[8] = {};
            uint32_t count = 0;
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
             Put32(b, 76, 0x100000u);
             SealHeader(&b, 0);
         }},
        {"v3 64-bit table size that wraps", [](std::vector<uint8_t>& b) {
             Put32(b, 68, 0xFFFFFFF0u);
             Put32(b, 72, 0xFFFFFFFFu);
             SealHeader(&b, 0);
         }},
        {"user-data header pointing at 0", [](std::vector<uint8_t>& b) {
             Put32(b, 0, 0x1B514C56u);
             Put32(b, 8, 0);
         }},
        {"file cut inside the header", [](std::vector<uint8_t>& b) { b.resize(40); }},
    };
    VFileSetRepairDisabled(true);
    for (const Case& c : cases) {
        ArchiveSpec s;
        s.version = 3;
        std::vector<uint8_t> bytes = BuildArchive(s, MixedFiles()).bytes;
        c.damage(bytes);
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
    const uint64_t at = (bytes.size() + 511) / 512 * 512;
    bytes.resize(at, 0);
    const std::vector<uint8_t> tail = BuildArchive(ArchiveSpec{}, second).bytes;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string path = Save(bytes);
    const HVARCHIVE h1 = Open(path, 0x800);
    ASSERT_NE(h1, 0u);
    EXPECT_EQ(GetArchivePtr(h1, false)->headerOffset, 0u);
    ExpectFiles(h1, first, "first");
    const HVARCHIVE h2 = Open(path, 0x820);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(GetArchivePtr(h2, false)->headerOffset, at);
    ExpectFiles(h2, second, "last");
}

TEST_F(ArchiveOpen, TruncatedTablesFailTheTableLoad) {
    const BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
    std::vector<uint8_t> cut = built.bytes;
    cut.resize(static_cast<std::size_t>(built.blockTablePosition + 8));
    EXPECT_EQ(Open(Save(cut)), 0u);
    EXPECT_EQ(VFileGetLastError(), 2200u);
    // Opened without loading, the tables fail on first use and every
    // lookup then fails cleanly.
    const HVARCHIVE h = Open(Save(cut, "lazy.vlq"), 0);
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &f), 0);
    EXPECT_EQ(VFileGetLastError(), 2u);
}

TEST_F(ArchiveOpen, BlockIndexBeyondTheBlockTableFailsTheLoad) {
    ArchiveSpec s;
    s.listfile = false;
    std::vector<FileSpec> files = {File("a.txt", 10, Layout::Whole)};
    BuiltArchive built = BuildArchive(s, files);
    // Re-lay the hash table with a block index of 0xFFFFFFFE (deleted).
    Builder b;
    std::vector<uint8_t> table = b.HashTableBytes(16, {{"a.txt", 0, 0, 0xFFFFFFFEu}}, true);
    std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<long>(built.hashTablePosition));
    EXPECT_EQ(Open(Save(built.bytes)), 0u);
    EXPECT_EQ(VFileGetLastError(), 2200u);
}

// Stands in for streaming: the archive counts as streamed, and marking a
// range missing "downloads" the good bytes again.
class RepairingLocality : public RangeLocality {
public:
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return true; }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        ++marked;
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
    SetRangeLocality(previous);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(locality.marked, 1);
    ExpectFiles(h, MixedFiles(), "repaired");

    // Without a chunk size the header MD5s are not checked at all.
    ArchiveSpec plain;
    plain.version = 3;
    BuiltArchive unchecked = BuildArchive(plain, MixedFiles());
    unchecked.bytes[128] ^= 1;  // the hash table's MD5
    SealHeader(&unchecked.bytes, 0);
    EXPECT_NE(Open(Save(unchecked.bytes, "unchecked.vlq")), 0u);
}

TEST_F(ArchiveOpen, PathsResolveAgainstTheBasePath) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes, "rel.vlq");
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    EXPECT_NE(Open("rel.vlq"), 0u);
    EXPECT_EQ(Open(m_dir.At("missing.vlq")), 0u);
    EXPECT_EQ(VFileGetLastError(), 2u);
    EXPECT_EQ(Open("missing.vlq"), 0u);
    EXPECT_EQ(VFileGetLastError(), 2u);
}

TEST_F(ArchiveOpen, FromAnOpenFileTheCallerKeepsItsHandle) {
    const std::string path = Save(BuildArchive(ArchiveSpec{}, MixedFiles()).bytes);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(0, path.c_str(), 9, &file), 2);
    HVARCHIVE h = 0;
    ASSERT_TRUE(VFileOpenArchiveFromFile(file, "agent", 0, 0, &h));
    Keep(h);
    VFileCloseFile(file);
    ExpectFiles(h, MixedFiles(), "from file");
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
    EXPECT_EQ(GetArchivePtr(inner, false)->parentHandle, h);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(view, "b.bin", 0, &f), 1);
    EXPECT_EQ(VFileGetFileSize(f), 9000);
    VFileCloseFile(f);
    EXPECT_EQ(VFileOpenFile(inner, "e.bin", 0, &f), 1);
    VFileCloseFile(f);
    EXPECT_EQ(VFileOpenFile(view, "a.txt", 0, &f), 0);
    EXPECT_EQ(FindOpenArchive(GetArchivePtr(h, false)->name.c_str(), "DIR\\"), view);
}

TEST_F(ArchiveOpen, DirectoryArchivesKeepNamesInsideTheirFolder) {
    m_dir.Write("tree/inner/x.txt", "inside");
    m_dir.Write("secret.txt", "outside");
    const HVARCHIVE h = Open(m_dir.At("tree"));
    ASSERT_NE(h, 0u);
    HVFILE f = nullptr;
    EXPECT_EQ(VFileOpenFile(h, "inner\\x.txt", 0, &f), 2);
    VFileCloseFile(f);
    for (const char* bad : {"..\\secret.txt", "inner/../../secret.txt", "/etc/passwd", "inner//x.txt", "./inner/x.txt"}) {
        VFileSetLastError(0);
        EXPECT_EQ(VFileOpenFile(h, bad, 0, &f), 0) << bad;
        EXPECT_EQ(f, nullptr) << bad;
    }
    HVARCHIVE view = 0;
    EXPECT_FALSE(VFileOpenArchiveView(h, "../", 0, &view));
    EXPECT_EQ(VFileGetLastError(), 161u);
    ASSERT_TRUE(VFileOpenArchiveView(h, "inner", 0, &view));
    Keep(view);
    EXPECT_EQ(VFileOpenFile(view, "x.txt", 0, &f), 2);
    VFileCloseFile(f);
}

}  // namespace
