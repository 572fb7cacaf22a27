/*
 * Writes small archives with the test builder, holds them in a memory file and reads them back
 * through the archive I/O stack. A test adds files to a Builder, calls Finish to copy the bytes
 * and register an archive over them, then uses Open and Read, which send requests straight to the
 * stack instead of finding the file by name. Finish must come after the last AddFile, since later
 * builder changes don't reach the copy. Damage is therefore made in the builder before Finish or
 * in m_memory after it. Failures are checked through the current error chain, and the span tests
 * swap in a locality object that records the ranges it is asked about.
 */
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/io/range_locality.h"
#include "archive/read/error_handler.h"
#include "archive/read/io_handler.h"
#include "archive/table/le_bytes.h"
#include "core/error/error.h"
#include "tests/archive/builder/archive_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
using ArchiveTest::Builder;
using ArchiveTest::FileSpec;
using ArchiveTest::Layout;
using ArchiveTest::StoredFile;

// Every seventh byte is a counter that starts at seed, and the others repeat a 15-character text.
// The text makes the data compress well, while the counter makes neighbouring sectors differ, so a
// swapped sector is noticed.
std::vector<uint8_t> Content(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i % 7 == 0 ? (seed + i / 7) : "vellio sectors "[i % 15]);
    }
    return out;
}

// Gives the code of the first record in the current chain, or -1 when there is no chain. Records
// further down need a walk over next.
int32_t LastCode() {
    Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
    return chain == nullptr ? -1 : chain->code;
}

// An archive object over the builder's bytes held in a memory file.
class ReadFixture : public ::testing::Test {
protected:
    // Takes a private copy of the builder's bytes, which m_memory owns until TearDown. The
    // sectorSize passed here has to match the one in the FileSpecs, because the archive object
    // gets it from this argument.
    void Finish(Builder& builder, uint32_t sectorSize) {
        m_memory.size = static_cast<uint32_t>(builder.bytes().size());
        m_memory.data = static_cast<uint8_t*>(std::malloc(m_memory.size));
        std::memcpy(m_memory.data, builder.bytes().data(), m_memory.size);
        VellioArchive* archive = NewArchiveObject(0);
        archive->name = "test.vlq";
        archive->sectorSize = sectorSize;
        archive->headerOffset = builder.headerOffset();
        archive->archiveEnd = m_memory.size;
        archive->file = OpenMemoryFile(&m_memory);
        // Block positions count from the archive header, not from the start of the memory file, so
        // the header offset becomes the base of data reads.
        archive->file->file->baseOffset = builder.headerOffset();
        m_handle = RegisterArchive(archive);
        ASSERT_NE(m_handle, 0u);
        // Set last, so m_archive is non-null only once registration has worked.
        m_archive = archive;
    }
    // The order matters: file handles refer to the archive, and the archive reads from m_memory,
    // so the memory goes last. It also works when Finish was never called, as the handle is 0 and
    // free accepts null.
    void TearDown() override {
        for (HVFILE f : m_open) {
            FreeFileHandle(f);
        }
        if (m_handle != 0) {
            EXPECT_TRUE(VFileCloseArchive(m_handle));
        }
        std::free(m_memory.data);
    }

    // Stands in for the lookup by name: the block entry is filled from what the builder reported.
    // A handle that opens is kept in m_open and freed by TearDown, so tests don't free it. Returns
    // null when the stack refuses the open.
    HVFILE Open(const StoredFile& s, const char* name, uint32_t openFlags = 0) {
        BlockEntry entry;
        entry.position = s.position;
        entry.storedSize = s.storedSize;
        entry.fileSize = s.fileSize;
        entry.flags = s.flags;
        ArchiveFile* file = CreateArchiveFile(name, m_archive, &entry, openFlags);
        file->stack = GetIOStack(IO_STACK_ARCHIVE);
        IORequest request;
        request.code = IO_OPEN;
        request.name = name;
        request.blockEntry = &entry;
        request.openFlags = openFlags;
        if (!InvokeIO(file, &request)) {
            // No handle exists yet at this point, so the file object is destroyed directly and
            // isn't added to m_open.
            DestroyUnopenedArchiveFile(file);
            return nullptr;
        }
        HVFILE h = MakeFileHandle(file);
        m_open.push_back(h);
        return h;
    }

    // The request's length goes in as the bytes wanted and comes back as the bytes delivered, and
    // out is cut to that. A read over the end of a file therefore succeeds with a shorter vector.
    static bool Read(HVFILE h, int64_t offset, uint32_t length, std::vector<uint8_t>* out) {
        out->assign(length, 0xEE);
        IORequest request;
        request.code = IO_READ;
        request.buffer = out->data();
        request.offset = offset;
        request.length = length;
        const bool ok = InvokeIO(h->file, &request);
        out->resize(request.length);
        return ok;
    }

    MemoryBuffer m_memory;
    VellioArchive* m_archive = nullptr;
    HVARCHIVE m_handle = 0;
    std::vector<HVFILE> m_open;
};

TEST_F(ReadFixture, EveryLayoutReadsBackWhole) {
    struct Case {
        const char* label;
        FileSpec spec;
    };
    std::vector<Case> cases;
    // The number of cases so far is the content seed, so each file holds different data and
    // reading the wrong file can't pass.
    auto add = [&](const char* label, Layout layout, std::size_t size, bool zlib, bool sums, bool enc, bool adj,
                   bool old) {
        FileSpec s;
        s.name = std::string("dir\\") + label + ".bin";
        s.data = Content(size, static_cast<uint32_t>(cases.size()));
        s.layout = layout;
        s.sectorSize = 512;
        s.zlib = zlib;
        s.checksums = sums;
        s.encrypt = enc;
        s.keyAdjusted = adj;
        s.oldTable = old;
        cases.push_back({label, s});
    };
    // The sizes choose the shape of the last sector. 2048 is exactly four sectors of 512, 5000
    // leaves 392 bytes in a tenth, and 4097 leaves a single byte in a ninth.
    add("whole", Layout::Whole, 3000, false, false, false, false, false);
    add("single", Layout::SingleUnit, 3000, true, false, false, false, false);
    add("single-enc", Layout::SingleUnit, 2999, true, false, true, true, false);
    add("sectors-plain", Layout::Sectored, 2048, false, false, false, false, false);
    add("sectors-zlib", Layout::Sectored, 5000, true, false, false, false, false);
    add("sectors-sums", Layout::Sectored, 5000, true, true, false, false, false);
    add("sectors-enc", Layout::Sectored, 4097, true, true, true, false, false);
    add("sectors-adj", Layout::Sectored, 1500, true, false, true, true, false);
    add("sectors-old", Layout::Sectored, 1300, true, false, false, false, true);
    add("one-byte", Layout::Sectored, 1, true, true, false, false, false);

    // Puts the header at 1024, so a read that forgets the base offset gets the wrong bytes.
    Builder builder(1024);
    std::vector<StoredFile> stored;
    for (const Case& c : cases) {
        stored.push_back(builder.AddFile(c.spec));
    }
    Finish(builder, 512);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HVFILE h = Open(stored[i], cases[i].spec.name.c_str());
        ASSERT_NE(h, nullptr) << cases[i].label;
        std::vector<uint8_t> out;
        // Asks for 100 bytes more than the file has. The comparison below then also proves that
        // the length is cut at the file size.
        ASSERT_TRUE(Read(h, 0, static_cast<uint32_t>(cases[i].spec.data.size() + 100), &out)) << cases[i].label;
        EXPECT_EQ(out, cases[i].spec.data) << cases[i].label;
    }
}

TEST_F(ReadFixture, PartialReadsAcrossSectorsUseTheCache) {
    FileSpec s;
    s.name = "a.txt";
    s.data = Content(3000, 5);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    s.checksums = true;
    Builder builder;
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    HVFILE h = Open(f, s.name.c_str());
    ASSERT_NE(h, nullptr);
    struct Range {
        int64_t offset;
        uint32_t length;
    };
    // All ranges go through one handle, so each meets the cache the one before left behind. 507+10
    // crosses the border at 512. 100+2000 takes part of sector 0, the whole of 1 to 3 and the
    // start of 4. 2999+50 is cut to one byte, and 3000+5 starts right at the end and succeeds with
    // none.
    const Range ranges[] = {{507, 10}, {510, 1}, {0, 1}, {100, 2000}, {2990, 10}, {2999, 50}, {1024, 1024},
                            {513, 1535}, {3000, 5}};
    for (const Range& r : ranges) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(Read(h, r.offset, r.length, &out)) << r.offset;
        const std::size_t end = std::min<std::size_t>(s.data.size(), static_cast<std::size_t>(r.offset) + r.length);
        EXPECT_EQ(out, std::vector<uint8_t>(s.data.begin() + r.offset, s.data.begin() + static_cast<long>(end)))
            << r.offset << "+" << r.length;
    }
    std::vector<uint8_t> out;
    // The file has 3000 bytes. An offset equal to the size is allowed, as the last range above
    // shows, and one past it is an error.
    EXPECT_FALSE(Read(h, 3001, 1, &out));
    EXPECT_EQ(LastCode(), 87);
    EXPECT_FALSE(Read(h, -1, 1, &out));
}

TEST_F(ReadFixture, ASecondReadInsideTheCachedSectorDecodesNothing) {
    FileSpec s;
    s.name = "cache.bin";
    s.data = Content(2048, 6);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    Builder builder;
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    HVFILE h = Open(f, s.name.c_str());
    std::vector<uint8_t> out;
    ASSERT_TRUE(Read(h, 507, 10, &out));  // sectors 0 and 1 through the cache
    // Spoil every stored byte after the table: only the cache can answer now.
    for (uint64_t i = f.position + 24; i < f.position + f.storedSize; ++i) {
        // The change is made in m_memory because the archive reads from that copy, and touching
        // the builder's bytes would have no effect.
        m_memory.data[i] ^= 0x5A;
    }
    // Bytes 600 to 619 lie in sector 1 (512 to 1023), the last sector the first read decoded.
    ASSERT_TRUE(Read(h, 600, 20, &out));
    EXPECT_EQ(out, std::vector<uint8_t>(s.data.begin() + 600, s.data.begin() + 620));
    // This failure also shows that the stored bytes really are spoilt, so the read above can't
    // have decoded them again.
    EXPECT_FALSE(Read(h, 0, 10, &out));  // sector 0 is no longer cached
}

TEST_F(ReadFixture, RawOpenReadsTheStoredBytes) {
    FileSpec s;
    s.name = "raw.bin";
    s.data = Content(2000, 1);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    Builder builder;
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    // With 0x400 the stack hands out the stored form: the sector offset table and the compressed
    // sectors, storedSize bytes in all, with nothing decoded.
    HVFILE h = Open(f, s.name.c_str(), 0x400);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Read(h, 0, 100000, &out));
    EXPECT_EQ(out.size(), f.storedSize);
    EXPECT_EQ(out, std::vector<uint8_t>(builder.bytes().begin() + static_cast<long>(f.position),
                                        builder.bytes().begin() + static_cast<long>(f.position + f.storedSize)));
}

TEST_F(ReadFixture, DamagedSectorIsReportedAndStandaloneRepairCollectsIt) {
    FileSpec s;
    s.name = "bad.bin";
    s.data = Content(2048, 3);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    s.checksums = true;
    Builder builder;
    const StoredFile f = builder.AddFile(s);
    // Sector 2 starts at T[2]; damage its first bytes.
    const std::size_t t2 = builder.bytes()[f.position + 8] | (builder.bytes()[f.position + 9] << 8);
    // Table offsets count from the start of the stored file, so this is the fourth byte of sector
    // 2. The change has to come before Finish takes its copy.
    builder.bytes()[f.position + t2 + 3] ^= 0x40;
    Finish(builder, 512);

    HVFILE h = Open(f, s.name.c_str());
    std::vector<uint8_t> out;
    EXPECT_FALSE(Read(h, 0, 2048, &out));
    bool sawTransform = false;
    // Walks the whole chain because the record that names the sector need not be the first one.
    // find returning 0 means that the message starts with the text.
    for (Valdrex::ErrorChain* c = Valdrex::ErrorState::Current().chain; c != nullptr; c = c->next) {
        sawTransform = sawTransform || c->message.find("ProcessSectors - transform error 2") == 0;
    }
    EXPECT_TRUE(sawTransform);
    // The sectors before the damage still read.
    ASSERT_TRUE(Read(h, 0, 1024, &out));
    EXPECT_EQ(out, std::vector<uint8_t>(s.data.begin(), s.data.begin() + 1024));

    // Opened with 0x800, the file no longer fails at a bad sector: the read succeeds, and the
    // sector's index is kept by the file's error handler.
    HVFILE collecting = Open(f, s.name.c_str(), 0x800);
    ASSERT_TRUE(Read(collecting, 0, 2048, &out));
    std::vector<uint32_t> bad;
    ASSERT_TRUE(collecting->file->errorHandler->GetBadBlocks(&bad));
    EXPECT_EQ(bad, std::vector<uint32_t>{2});
    // 1536 is the start of sector 3, so this shows that reading went on after the damage. What the
    // buffer holds for sector 2 itself isn't checked.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1536, out.end()),
              std::vector<uint8_t>(s.data.begin() + 1536, s.data.end()));
}

// Corrupt sector offset tables fail with 104 and never read out of bounds.
TEST_F(ReadFixture, CorruptSectorTablesFail) {
    struct Case {
        const char* label;
        int word;
        uint32_t value;
    };
    // Four sectors need five words, T[0] to T[4], the last being the end of the data. The table
    // takes 20 bytes, so T[3] = 20 points back to where the first sector begins, and T[0] = 4
    // points into the table itself.
    const Case cases[] = {
        {"T[2] == T[1]", 2, 0},  // filled below
        {"runs backwards", 3, 20},
        {"past the stored size", 4, 0xFFFFFF00u},
        {"T[0] inside the table", 0, 4},
    };
    for (const Case& c : cases) {
        FileSpec s;
        s.name = "t.bin";
        s.data = Content(2048, 9);
        s.layout = Layout::Sectored;
        s.sectorSize = 512;
        s.zlib = true;
        Builder builder;
        const StoredFile f = builder.AddFile(s);
        auto word = [&](int i) -> uint32_t {
            const std::size_t at = f.position + 4 * static_cast<std::size_t>(i);
            return builder.bytes()[at] | (builder.bytes()[at + 1] << 8) | (builder.bytes()[at + 2] << 16) |
                   (static_cast<uint32_t>(builder.bytes()[at + 3]) << 24);
        };
        // T[1] depends on how well sector 0 compressed, so its value is known only once the file
        // is built. Copying it to T[2] leaves sector 1 with no bytes.
        const uint32_t value = c.word == 2 ? word(1) : c.value;
        for (int k = 0; k < 4; ++k) {
            builder.bytes()[f.position + 4 * static_cast<std::size_t>(c.word) + static_cast<std::size_t>(k)] =
                static_cast<uint8_t>(value >> (8 * k));
        }
        // Each round needs a fresh archive inside one test, so the previous one is torn down by
        // hand. On the first round there is nothing to release.
        TearDown();
        // TearDown frees but doesn't reset. Without clearing these members, the next TearDown
        // would free the same handles and memory a second time.
        m_open.clear();
        m_handle = 0;
        m_memory = MemoryBuffer{};
        Finish(builder, 512);
        HVFILE h = Open(f, s.name.c_str());
        std::vector<uint8_t> out;
        EXPECT_FALSE(Read(h, 0, 2048, &out)) << c.label;
        bool saw104 = false;
        for (Valdrex::ErrorChain* e = Valdrex::ErrorState::Current().chain; e != nullptr; e = e->next) {
            saw104 = saw104 || (e->code == 104 && e->message.find("ValidateSectorTable") == 0);
        }
        EXPECT_TRUE(saw104) << c.label;
    }
}

TEST_F(ReadFixture, EmptyAndOversizedFiles) {
    Builder builder;
    StoredFile empty;
    empty.position = 0;
    empty.flags = 0x80000200u;  // sectored, file size 0: no sectors, no wrap
    StoredFile huge;
    huge.position = 0;
    huge.storedSize = 64;
    // With 512-byte sectors this claims 2^31 sectors, whose table alone would take about 8 GiB,
    // against 64 stored bytes. The read has to fail on the sizes instead of trying to load such a
    // table.
    huge.fileSize = 1ull << 40;  // a table far larger than the stored file
    huge.flags = 0x80000200u;
    StoredFile pastEnd;
    pastEnd.position = 0;
    pastEnd.storedSize = 1ull << 40;  // claims more than the archive holds
    pastEnd.fileSize = 2048;
    pastEnd.flags = 0x80000200u;
    // No file is added. The archive is just 64 zero bytes, and the entries above are made up to
    // point into it.
    builder.bytes().assign(64, 0);
    Finish(builder, 512);
    std::vector<uint8_t> none;
    HVFILE p = Open(pastEnd, "p");
    // Empties the chain after the open, so the 104 record found below must come from the read.
    Valdrex::ErrorState::SetChain(nullptr);
    EXPECT_FALSE(Read(p, 0, 10, &none));
    EXPECT_TRUE(ErrorChainHasRecord(104, kArchiveComponent));
    std::vector<uint8_t> out;
    HVFILE e = Open(empty, "e");
    // Reading an empty file isn't an error: it succeeds and delivers nothing, though 10 bytes were
    // asked for.
    ASSERT_TRUE(Read(e, 0, 10, &out));
    EXPECT_TRUE(out.empty());
    HVFILE h = Open(huge, "h");
    EXPECT_FALSE(Read(h, 0, 10, &out));
}

TEST_F(ReadFixture, PhysicalSpanOfSectors) {
    FileSpec s;
    s.name = "span.bin";
    s.data = Content(2048, 2);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    Builder builder;
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    HVFILE h = Open(f, s.name.c_str());
    // Both values go in as a range of the unpacked file and come back as a range of the stored
    // bytes, counted from the start of the stored file. 600 to 699 lies in sector 1, so the answer
    // is that whole sector, T[1] up to T[2].
    int64_t offset = 600;
    uint32_t length = 100;
    ASSERT_TRUE(VFileGetPhysicalAddressSpan(h, &offset, &length, false));
    auto word = [&](int i) -> uint32_t {
        const std::size_t at = f.position + 4 * static_cast<std::size_t>(i);
        // Two bytes of each word are enough, since offsets in so small a file stay below 65536.
        return builder.bytes()[at] | (builder.bytes()[at + 1] << 8);
    };
    EXPECT_EQ(offset, word(1));
    EXPECT_EQ(length, word(2) - word(1));
    offset = 0;
    // More than the 2048 bytes of the file, so the span is cut to the whole stored file, offset
    // table included.
    length = 5000;
    ASSERT_TRUE(VFileGetPhysicalAddressSpan(h, &offset, &length, false));
    EXPECT_EQ(length, f.storedSize);
    // A start behind the end of the file still succeeds and gives an empty span at the end of the
    // stored bytes.
    offset = 4000;
    ASSERT_TRUE(VFileGetPhysicalAddressSpan(h, &offset, &length, false));
    EXPECT_EQ(offset, static_cast<int64_t>(f.storedSize));
    EXPECT_EQ(length, 0u);
}

// Answers every presence question with the value of present and notes the range asked about. It
// claims that each file is streamed, so that the presence questions get asked at all.
class Missing : public RangeLocality {
public:
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        // Noted before the answer is given, so ranges reported as absent are recorded too, in the
        // order of asking.
        asked.emplace_back(offset, length);
        return present;
    }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return false; }
    bool present = false;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
};

TEST_F(ReadFixture, SpanQueriesOnlyIfLocalWaitForTheTables) {
    FileSpec s;
    s.name = "local.bin";
    s.data = Content(2048, 4);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    s.checksums = true;
    Builder builder(512);
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    HVFILE h = Open(f, s.name.c_str());
    // The memory data file has no core file, so give the locality one to see.
    Valdrex::File::FileHandle fake;
    // fake lives on the stack of this test, so the pointer has to be taken out again before the
    // test ends and TearDown closes the archive.
    m_archive->DataFile()->coreFile = &fake;
    Missing missing;
    // The locality is shared by the whole process. The previous one is kept and put back, or later
    // tests would call into a destroyed object.
    RangeLocality* previous = SetRangeLocality(&missing);
    int64_t offset = 600;
    uint32_t length = 10;
    EXPECT_FALSE(VFileGetPhysicalAddressSpan(h, &offset, &length, true));
    ASSERT_FALSE(missing.asked.empty());
    // The range starts at the header offset 512 plus the file's position. Its length is 24 bytes,
    // or six words: one for each of the four sectors, one for the end of the data and one for the
    // end of the checksum table.
    EXPECT_EQ(missing.asked[0], std::make_pair(uint64_t{512 + f.position}, uint64_t{4 * 3 + 12}));
    missing.present = true;
    EXPECT_TRUE(VFileGetPhysicalAddressSpan(h, &offset, &length, true));
    SetRangeLocality(previous);
    m_archive->DataFile()->coreFile = nullptr;
    std::vector<uint8_t> out;
    // A normal read after the refused and the granted query shows that neither left the file's
    // tables in a bad state.
    ASSERT_TRUE(Read(h, 0, 2048, &out));
    EXPECT_EQ(out, s.data);
}

TEST_F(ReadFixture, SpanQueriesOnlyIfLocalAskForEveryMd5OfTheChecksumTable) {
    FileSpec s;
    s.name = "sums.bin";
    s.data = Content(4096, 9);
    s.layout = Layout::Sectored;
    s.sectorSize = 512;
    s.zlib = true;
    s.checksums = true;
    Builder builder(512);
    const StoredFile f = builder.AddFile(s);
    Finish(builder, 512);
    // Reads from the builder's whole image, so the header offset 512 is added by hand, because
    // f.position doesn't include it.
    auto word = [&](uint32_t i) {
        const uint8_t* at = builder.bytes().data() + 512 + f.position + 4 * i;
        return static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24);
    };
    const uint32_t n = 8;
    // 4096 bytes make eight sectors, so T[8] is where the checksum table starts and T[9] where it
    // ends.
    const uint64_t start = word(n), length = word(n + 1) - word(n);
    ASSERT_GT(length, 1u) << "the file has a checksum table";
    // An MD5 chunk size at which the table straddles a chunk boundary
    // although it is no longer than one chunk.
    uint32_t chunk = 0;
    // c is at least the table length, so the table touches two chunks at most, and the condition
    // picks a c where it touches exactly two. With start 1000 and length 40, c = 40 fails because
    // 1000 % 40 + 40 is not above 40, but c = 41 gives 16 + 40 = 56 and is taken.
    for (uint32_t c = static_cast<uint32_t>(length); c < 2 * length + 2 && chunk == 0; ++c) {
        if (start % c + length > c) chunk = c;
    }
    ASSERT_NE(chunk, 0u);
    // The fields are written into the header the archive object holds, so the bytes in the memory
    // file stay as the builder made them.
    Le::Put32(m_archive->header + 4, kArchiveHeaderBytes);
    Le::Put32(m_archive->header + 108, chunk);
    HVFILE h = Open(f, s.name.c_str());
    Valdrex::File::FileHandle fake;
    m_archive->DataFile()->coreFile = &fake;
    Missing missing;
    // Everything counts as present, so the query isn't stopped at the first range and asks for all
    // it needs.
    missing.present = true;
    RangeLocality* previous = SetRangeLocality(&missing);
    int64_t offset = 600;
    uint32_t length32 = 10;
    EXPECT_TRUE(VFileGetPhysicalAddressSpan(h, &offset, &length32, true));
    SetRangeLocality(previous);
    m_archive->DataFile()->coreFile = nullptr;
    const uint64_t md5s = 512 + f.position + f.storedSize;
    // The chunk MD5s follow the stored file, 16 bytes for each chunk. start / chunk is the first
    // chunk touched, and 32 bytes cover it and the next. With start 1000 and chunk 41 that is
    // chunk 24, so the range begins 384 bytes into the MD5s.
    const std::pair<uint64_t, uint64_t> expected{md5s + 16 * (start / chunk), 32};
    ASSERT_EQ(missing.asked.size(), 4u);
    // The checksum table is asked for first and its MD5s after it, which is why the index matters
    // here.
    EXPECT_EQ(missing.asked[2], std::make_pair(512 + f.position + start, length));
    EXPECT_EQ(missing.asked[3], expected) << "both chunks the checksum table touches";
}

}  // namespace
