/*
 * Checks how file data is stored in an archive (whole, in sectors, as a single unit) and that it
 * reads back. Most tests use an archive object over a memory file: they add a block entry by hand,
 * open it through the archive I/O stack, send write and flush requests, and free the handle, which
 * finishes the file. Files stored within one test share the block table, the append position and
 * the reserved byte count, so one file decides where the next begins. The last test uses the
 * public calls on a real file and watches the reads that a short close causes.
 */
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/table/le_bytes.h"
#include "archive/write/sector_file_writer.h"
#include "archive/write/whole_file_writer.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "tests/archive/builder/archive_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Small enough that inputs of a few hundred bytes already cross sector borders: 512 bytes are one
// sector, 513 are two.
constexpr uint32_t kSector = 512;
// Appending starts above zero, so an offset inside a stored file differs from its offset in the
// archive, and mixing up the two shows in the results.
constexpr uint64_t kStart = 64;

// Compressible data that still differs by place and seed. Each eleventh byte is a counter that
// starts at the seed and wraps at 256; the others repeat a 15-character phrase. With seed 3, byte
// 22 is 3 + 2 = 5 and byte 23 is the phrase's character 8, an 'e'.
std::vector<uint8_t> Text(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i % 11 == 0 ? (seed + i / 11) : "stored sectors "[i % 15]);
    }
    return out;
}

// Data that does not compress, yet is the same on every run: the standard fixes the output of
// mt19937 for a given seed, and the low 8 bits of each number are kept.
std::vector<uint8_t> Noise(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

// A writable archive object over a growing memory file; entries are made
// by hand as file creation makes them (no place yet, not complete).
class WriterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        VellioArchive* archive = NewArchiveObject(0);
        archive->name = "writer.vlq";
        archive->sectorSize = kSector;
        archive->openFlags = ARCHIVE_OPEN_WRITE;
        archive->appendPosition = kStart;
        // The memory file works on m_memory itself, so the tests can look at the stored bytes
        // there, and the buffer has to outlive the archive.
        archive->file = OpenMemoryFile(&m_memory);
        m_handle = RegisterArchive(archive);
        // A fatal failure here makes gtest skip the test body, so no test runs with a null
        // m_archive; TearDown still runs and tests the handle for that reason.
        ASSERT_NE(m_handle, 0u);
        m_archive = archive;
    }
    void TearDown() override {
        if (m_handle != 0) {
            // The archive is closed before the buffer is freed, because its file still refers to
            // that buffer.
            EXPECT_TRUE(VFileCloseArchive(m_handle));
        }
        std::free(m_memory.data);
    }

    // Returns the index that Open, ReadBack and StoredBytes take. The size is the announced one; a
    // test may write less and let the flush or the close cut the file.
    uint32_t AddEntry(uint64_t size, uint32_t flags) {
        BlockEntry e;
        e.position = ~0ull;
        e.fileSize = size;
        e.flags = flags;
        m_archive->blockTable.push_back(e);
        // The announced size is counted as reserved here, by hand. Finishing the file has to take
        // the same amount off again, which the first test checks by expecting 0 at the end.
        m_archive->reservedBytes += static_cast<int64_t>(size);
        return static_cast<uint32_t>(m_archive->blockTable.size() - 1);
    }

    HVFILE Open(uint32_t index, const char* name, uint32_t openFlags) {
        // A copy on the stack: the request points at it only while this call runs. Later changes
        // have to be read from the block table, as the tests do.
        const BlockEntry entry = m_archive->blockTable[index];
        ArchiveFile* file = CreateArchiveFile(name, m_archive, &entry, openFlags);
        file->stack = GetIOStack(IO_STACK_ARCHIVE);
        IORequest request;
        request.code = IO_OPEN;
        request.name = name;
        request.blockEntry = &entry;
        request.blockIndex = index;
        request.openFlags = openFlags;
        // The file object belongs to this function until the open succeeds. On failure it is
        // destroyed here and the caller gets null; on success the handle takes over and the caller
        // ends it with FreeFileHandle.
        if (!InvokeIO(file, &request)) {
            DestroyUnopenedArchiveFile(file);
            return nullptr;
        }
        return MakeFileHandle(file);
    }

    // Carries no offset: the data goes to the file's current position, which a successful write
    // moves on. That is why WriteFile can send pieces one after another, and why a test can force
    // a gap by setting the position.
    static bool Write(HVFILE h, const uint8_t* data, uint32_t length) {
        IORequest request;
        request.code = IO_WRITE;
        // The request has one buffer pointer for both directions, so the const has to be cast away
        // for a write.
        request.buffer = const_cast<uint8_t*>(data);
        request.length = length;
        return InvokeIO(h->file, &request);
    }
    static bool Flush(HVFILE h) {
        IORequest request;
        request.code = IO_FLUSH;
        return InvokeIO(h->file, &request);
    }

    // Writes in pieces, closes, reopens for reading and answers the bytes.
    bool WriteFile(uint32_t index, const char* name, const std::vector<uint8_t>& data, std::size_t piece) {
        // The result tells whether the open and the writes succeeded. The file is finished in
        // FreeFileHandle, which reports nothing here, so callers look at the block entry and use
        // ReadBack afterwards.
        HVFILE h = Open(index, name, FILE_OPEN_WRITE);
        if (h == nullptr) {
            return false;
        }
        bool ok = true;
        // A piece must be above zero, or the loop would not advance. Empty data sends no write at
        // all, and the close alone has to complete the file.
        for (std::size_t at = 0; at < data.size() && ok; at += piece) {
            const std::size_t n = std::min(piece, data.size() - at);
            ok = Write(h, data.data() + at, static_cast<uint32_t>(n));
        }
        FreeFileHandle(h);
        return ok;
    }

    bool ReadBack(uint32_t index, const char* name, std::vector<uint8_t>* out) {
        HVFILE h = Open(index, name, 0);
        if (h == nullptr) {
            return false;
        }
        // The length comes from the block entry, not from what the test wrote, so a wrong stored
        // size shows up. The 0xEE filling makes bytes that the read did not deliver differ from
        // the expected data.
        out->assign(m_archive->blockTable[index].fileSize, 0xEE);
        IORequest request;
        request.code = IO_READ;
        request.buffer = out->data();
        request.length = static_cast<uint32_t>(out->size());
        const bool ok = out->empty() || InvokeIO(h->file, &request);
        // The read leaves the delivered count in the request, so a short read gives a shorter
        // vector and fails the comparison. An empty file sends no request and keeps length 0.
        out->resize(request.length);
        FreeFileHandle(h);
        return ok;
    }

    // The bytes as they lie in the archive, still compressed or encrypted. They are copied out
    // because a later write can grow the memory file and move its buffer.
    std::vector<uint8_t> StoredBytes(uint32_t index) const {
        const BlockEntry& e = m_archive->blockTable[index];
        return std::vector<uint8_t>(m_memory.data + e.position, m_memory.data + e.position + e.storedSize);
    }

    MemoryBuffer m_memory;
    // Not owned here: the archive is released through m_handle when TearDown closes it.
    VellioArchive* m_archive = nullptr;
    HVARCHIVE m_handle = 0;
};

TEST_F(WriterFixture, EveryFormCodecAndSizeReadsBack) {
    struct Case {
        const char* label;
        uint32_t flags;
        std::vector<uint16_t> codecs;
        std::size_t size;
        std::size_t piece;
    };
    const uint32_t z = BLOCK_FLAG_COMPRESS;
    const uint32_t enc = BLOCK_FLAG_COMPRESS | BLOCK_FLAG_ENCRYPTED;
    const uint32_t adj = enc | BLOCK_FLAG_KEY_ADJUSTED;
    // The sizes and pieces place the write borders differently from the sector borders. For 1536
    // bytes in pieces of 1000, the first write fills one sector and leaves 488 bytes; the second
    // adds the missing 24 and then fills the third sector.
    const std::vector<Case> cases = {
        {"whole empty", 0, {2}, 0, 1},
        {"whole one byte", 0, {2}, 1, 1},
        {"whole in pieces", 0, {2}, 5000, 333},
        {"single unit empty", z, {2}, 0, 1},
        {"single unit one byte", z, {2}, 1, 1},
        {"exactly one sector", z, {2}, kSector, 100},
        {"one byte over", z, {2}, kSector + 1, kSector + 1},
        {"three sectors in pieces of 1000", z | BLOCK_FLAG_SECTOR_CRC, {2}, 3 * kSector, 1000},
        {"bzip2", z, {0x10}, 4000, 4000},
        {"lzma", z, {0x12}, 4000, 700},
        {"sparse", z, {0x20}, 4000, 4000},
        {"sparse then zlib", z, {0x22}, 4000, 1},
        {"sparse then bzip2", z, {0x30}, 4000, 513},
        {"zlib level 9 and bzip2", z, {0x102, 0x10}, 6000, 6000},
        {"encrypted", enc, {2}, 3000, 256},
        {"encrypted single unit", enc, {2}, 300, 300},
        {"encrypted key adjusted", adj, {2}, 3000, 3000},
    };
    uint32_t seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_archive->compression = c.codecs;
        const std::string name = std::string("dir\\") + c.label + ".bin";
        // A new seed per case gives each file its own contents, so reading a neighbour's bytes
        // cannot pass as success.
        const std::vector<uint8_t> data = Text(c.size, ++seed);
        const uint32_t index = AddEntry(c.size, c.flags);
        ASSERT_TRUE(WriteFile(index, name.c_str(), data, c.piece));
        const BlockEntry& e = m_archive->blockTable[index];
        EXPECT_TRUE(e.flags & BLOCK_FLAG_EXISTS);
        EXPECT_EQ(e.fileSize, c.size);
        // Compressed data that fits one sector becomes a single unit, without sector checksums.
        // 512 bytes still qualify, 513 do not.
        if ((c.flags & BLOCK_FLAG_COMPRESS) && c.size <= kSector) {
            EXPECT_TRUE(e.flags & BLOCK_FLAG_SINGLE_UNIT);
            EXPECT_FALSE(e.flags & BLOCK_FLAG_SECTOR_CRC);
        }
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadBack(index, name.c_str(), &back));
        EXPECT_EQ(back, data);
    }
    // The space mutex guards the reserved count and the append position, so both are read under
    // it.
    std::lock_guard<Valdrex::Lock::RMutex> lock(m_archive->spaceMutex);
    EXPECT_EQ(m_archive->reservedBytes, 0);
    const BlockEntry& last = m_archive->blockTable.back();
    // The next file would start right behind the last one, so nothing reserved for it was left as
    // a gap.
    EXPECT_EQ(m_archive->appendPosition, last.position + last.storedSize);
}

TEST_F(WriterFixture, SectoredLayoutMatchesTheIndependentBuilder) {
    // Noise does not compress: every sector and the checksum table are kept
    // as they are, so the writer's bytes must equal the builder's.
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        ArchiveTest::FileSpec spec;
        spec.name = encrypt ? "data\\secret.bin" : "data\\plain.bin";
        // 1553 bytes make three full sectors and a last one of 17. Written in pieces of 700, they
        // arrive as 700, 700 and 153, so no write ends on a sector border before the last.
        spec.data = Noise(3 * kSector + 17, encrypt ? 7 : 8);
        spec.layout = ArchiveTest::Layout::Sectored;
        spec.sectorSize = kSector;
        spec.checksums = true;
        spec.encrypt = encrypt;
        const uint32_t flags =
            BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SECTOR_CRC | (encrypt ? BLOCK_FLAG_ENCRYPTED : 0u);
        const uint32_t index = AddEntry(spec.data.size(), flags);
        ASSERT_TRUE(WriteFile(index, spec.name.c_str(), spec.data, 700));
        const BlockEntry& e = m_archive->blockTable[index];
        ArchiveTest::Builder builder(0);
        // The builder appends at its end. Padding it to the writer's position puts both files at
        // the same offset, and the comparison below starts there.
        builder.bytes().resize(e.position);
        const ArchiveTest::StoredFile expected = builder.AddFile(spec);
        EXPECT_EQ(e.storedSize, expected.storedSize);
        EXPECT_EQ(e.flags, expected.flags);
        const std::vector<uint8_t> want(builder.bytes().begin() + static_cast<long>(e.position), builder.bytes().end());
        EXPECT_EQ(StoredBytes(index), want);
    }
}

TEST_F(WriterFixture, SingleUnitHasNoTables) {
    const std::vector<uint8_t> data = Text(400, 3);
    // Sector checksums are asked for, but 400 bytes fit one sector, so the data has to be stored
    // without an offset table and without checksums.
    const uint32_t index = AddEntry(data.size(), BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SECTOR_CRC);
    ASSERT_TRUE(WriteFile(index, "one.txt", data, data.size()));
    const BlockEntry& e = m_archive->blockTable[index];
    const std::vector<uint8_t> stored = StoredBytes(index);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], 0x02);  // the zlib mask opens the unit, no table
    EXPECT_LT(e.storedSize, data.size());
}

TEST_F(WriterFixture, OutOfOrderAndOverlongWritesFailAndChangeNothing) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(BLOCK_FLAG_COMPRESS)}) {
        SCOPED_TRACE(flags);
        const std::vector<uint8_t> data = Text(2000, 4);
        const uint32_t index = AddEntry(data.size(), flags);
        HVFILE h = Open(index, "seq.bin", FILE_OPEN_WRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(Write(h, data.data(), 1000));
        // Sets a gap: 1000 bytes have arrived, so a write at 1500 would skip 500 and must be
        // refused.
        h->file->position = 1500;
        EXPECT_FALSE(Write(h, data.data() + 1500, 10));
        // Back to the right place, so that the next refusal comes from the length alone: 1000 +
        // 1001 is one more than the announced 2000.
        h->file->position = 1000;
        EXPECT_FALSE(Write(h, data.data(), 1001));  // past the file size
        EXPECT_FALSE(m_archive->blockTable[index].flags & BLOCK_FLAG_EXISTS);
        // Continues at 1000 without setting the position again. It works only if the refused
        // writes moved neither the position nor the 488 bytes waiting behind the first full
        // sector.
        ASSERT_TRUE(Write(h, data.data() + 1000, 1000));
        FreeFileHandle(h);
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadBack(index, "seq.bin", &back));
        EXPECT_EQ(back, data);
    }
}

TEST_F(WriterFixture, FlushAfterHalfKeepsWhatArrivedAndReleasesTheSpace) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(BLOCK_FLAG_COMPRESS)}) {
        SCOPED_TRACE(flags);
        const std::vector<uint8_t> data = Text(4 * kSector, 5);
        const uint32_t index = AddEntry(data.size(), flags);
        HVFILE h = Open(index, "half.bin", FILE_OPEN_WRITE);
        ASSERT_NE(h, nullptr);
        const uint32_t half = 2 * kSector + 100;  // a partial sector waits in the buffer
        ASSERT_TRUE(Write(h, data.data(), half));
        // The flush ends the file at 1124 of the announced 2048 bytes. The close that follows
        // finds it finished and must not change it.
        ASSERT_TRUE(Flush(h));
        FreeFileHandle(h);
        const BlockEntry& e = m_archive->blockTable[index];
        EXPECT_TRUE(e.flags & BLOCK_FLAG_EXISTS);
        EXPECT_EQ(e.fileSize, half);
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadBack(index, "half.bin", &back));
        EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + half));
        bool locked = false;
        // The try is made from another thread, because a recursive lock still held by this thread
        // would let it in again and hide the leak. The join makes the result ready to read.
        std::thread([&] {
            locked = m_archive->spaceMutex.try_lock();
            if (locked) {
                m_archive->spaceMutex.unlock();
            }
        }).join();
        EXPECT_TRUE(locked);
        // The room kept for the part that did not arrive is given back: the next file starts right
        // behind the shortened one.
        EXPECT_EQ(m_archive->appendPosition, e.position + e.storedSize);
    }
}

TEST_F(WriterFixture, FlushOfAShortSectoredFileMakesASingleUnit) {
    const std::vector<uint8_t> data = Text(3 * kSector, 6);
    const uint32_t index = AddEntry(data.size(), BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SECTOR_CRC);
    HVFILE h = Open(index, "short.bin", FILE_OPEN_WRITE);
    // 100 bytes do not fill a sector, so they are still in the buffer at the close and the layout
    // can still change from sectors to a single unit.
    ASSERT_TRUE(Write(h, data.data(), 100));
    FreeFileHandle(h);  // close flushes
    const BlockEntry& e = m_archive->blockTable[index];
    EXPECT_TRUE(e.flags & BLOCK_FLAG_SINGLE_UNIT);
    EXPECT_EQ(e.fileSize, 100u);
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadBack(index, "short.bin", &back));
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 100));
}

TEST_F(WriterFixture, FlushAfterExactlyOneWholeSectorOfSeveralReadsBack) {
    // The one sector is already on disk behind the room of the longer
    // table when the flush cuts the file to it.
    struct Case {
        const char* label;
        uint32_t flags;
        bool noise;  // stored as it is, with a sector checksum
        std::size_t piece;
    };
    const uint32_t z = BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SECTOR_CRC;
    const std::vector<Case> cases = {
        {"compressed, written whole", z, false, kSector},
        {"compressed, written in pieces", z, false, 100},
        {"kept as it is", z, true, kSector},
        {"encrypted", z | BLOCK_FLAG_ENCRYPTED, false, kSector},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string("cut\\") + c.label + ".bin";
        const std::vector<uint8_t> data = c.noise ? Noise(3 * kSector, ++seed) : Text(3 * kSector, ++seed);
        const uint32_t index = AddEntry(data.size(), c.flags);
        HVFILE h = Open(index, name.c_str(), FILE_OPEN_WRITE);
        ASSERT_NE(h, nullptr);
        // In pieces of 100, the sixth write is cut to 12 bytes, so exactly 512 arrive and nothing
        // of the second sector does.
        for (std::size_t at = 0; at < kSector; at += c.piece) {
            ASSERT_TRUE(Write(h, data.data() + at, static_cast<uint32_t>(std::min(c.piece, kSector - at))));
        }
        ASSERT_TRUE(Flush(h));
        FreeFileHandle(h);
        const BlockEntry& e = m_archive->blockTable[index];
        EXPECT_TRUE(e.flags & BLOCK_FLAG_EXISTS);
        EXPECT_EQ(e.fileSize, kSector);
        // The sector was stored behind an offset table, so unlike the 100-byte file above, this
        // one has to stay in sectors.
        EXPECT_FALSE(e.flags & BLOCK_FLAG_SINGLE_UNIT);
        // The table can be read as plain numbers only when the file is not encrypted.
        if (!(c.flags & BLOCK_FLAG_ENCRYPTED)) {
            // A one-entry table: the sector where it was written, no checksums.
            const std::vector<uint8_t> stored = StoredBytes(index);
            ASSERT_GE(stored.size(), 12u);
            // The table was laid out for three sectors: five offsets of 4 bytes, so the first
            // sector begins at 20 and stays there. The shortened table needs three offsets, 12
            // bytes. For noise kept as it is, the sector runs from 20 to 532, and equal second and
            // third offsets mean an empty checksum block.
            EXPECT_EQ(Le::Get32(stored.data()), 4u * (3 + 2));
            EXPECT_EQ(Le::Get32(stored.data() + 4), e.storedSize);
            EXPECT_EQ(Le::Get32(stored.data() + 8), e.storedSize);
        }
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadBack(index, name.c_str(), &back));
        EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + kSector));
    }
}

TEST_F(WriterFixture, AFailedWriteNeverMarksTheFileComplete) {
    struct Case {
        const char* label;
        uint32_t flags;
        std::vector<uint16_t> codecs;
        bool dropDataFile;
    };
    const std::vector<Case> cases = {
        {"whole, data file gone", 0, {2}, true},
        {"sectored, data file gone", BLOCK_FLAG_COMPRESS, {2}, true},
        {"sectored, codec refused", BLOCK_FLAG_COMPRESS, {0x77}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_archive->compression = c.codecs;
        const std::vector<uint8_t> data = Text(3 * kSector, 9);
        const uint32_t index = AddEntry(data.size(), c.flags);
        HVFILE saved = m_archive->file;
        if (c.dropDataFile) {
            // The data file is missing only while the file is opened. The write still fails after
            // it is put back, since the writer works with what it found at the open.
            m_archive->file = nullptr;
        }
        HVFILE h = Open(index, "broken.bin", FILE_OPEN_WRITE);
        // Restored before the assertion, so TearDown closes an archive with its own file even if
        // the open failed.
        m_archive->file = saved;
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(Write(h, data.data(), static_cast<uint32_t>(data.size())));
        // The close would normally finish a short file; after a failed write it must leave the
        // entry incomplete.
        FreeFileHandle(h);
        EXPECT_FALSE(m_archive->blockTable[index].flags & BLOCK_FLAG_EXISTS);
    }
}

TEST_F(WriterFixture, InPlaceRewriteFitsOrLeavesTheOldDataAlone) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(BLOCK_FLAG_COMPRESS)}) {
        SCOPED_TRACE(flags);
        const std::vector<uint8_t> original = Text(3 * kSector, 10);
        const uint32_t index = AddEntry(original.size(), flags);
        ASSERT_TRUE(WriteFile(index, "place.bin", original, original.size()));
        const BlockEntry before = m_archive->blockTable[index];
        const std::vector<uint8_t> storedBefore = StoredBytes(index);

        // Noise compresses worse than the text it replaces: it cannot fit.
        const std::vector<uint8_t> noise = Noise(flags ? 3 * kSector - 10 : 10, 11);
        // Each form is refused for its own reason. The whole file's size is cut to 5, so 10 bytes
        // run past it. The compressed file keeps 1536, so 1526 bytes of noise are within its size
        // and only the stored room is too small.
        m_archive->blockTable[index].fileSize = flags ? original.size() : 5;
        HVFILE h = Open(index, "place.bin", FILE_OPEN_IN_PLACE);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(Write(h, noise.data(), static_cast<uint32_t>(noise.size())));
        FreeFileHandle(h);
        // Undoes the size set by hand and whatever the attempt did to the entry, so the next open
        // starts from the first state.
        m_archive->blockTable[index] = before;
        // Even a refused rewrite must not have touched the old bytes, so the fit has to be known
        // before anything is stored.
        EXPECT_EQ(StoredBytes(index), storedBefore);

        const std::vector<uint8_t> smaller = Text(2 * kSector, 12);
        h = Open(index, "place.bin", FILE_OPEN_IN_PLACE);
        ASSERT_TRUE(Write(h, smaller.data(), static_cast<uint32_t>(smaller.size())));
        FreeFileHandle(h);
        const BlockEntry& after = m_archive->blockTable[index];
        // A rewrite keeps its place and may not grow, or it would run into whatever is stored
        // behind it.
        EXPECT_EQ(after.position, before.position);
        EXPECT_LE(after.storedSize, before.storedSize);
        EXPECT_TRUE(after.flags & BLOCK_FLAG_EXISTS);
        std::vector<uint8_t> back;
        ASSERT_TRUE(ReadBack(index, "place.bin", &back));
        EXPECT_EQ(back, smaller);
    }
}

TEST_F(WriterFixture, AFileOpenedInPlaceButNotWrittenKeepsItsBytes) {
    const std::vector<uint8_t> original = Text(3 * kSector, 13);
    const uint32_t index = AddEntry(original.size(), BLOCK_FLAG_COMPRESS);
    ASSERT_TRUE(WriteFile(index, "keep.bin", original, original.size()));
    // Closing a newly created file without a write completes it as empty; here the same close must
    // keep the old contents instead.
    FreeFileHandle(Open(index, "keep.bin", FILE_OPEN_IN_PLACE));
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadBack(index, "keep.bin", &back));
    EXPECT_EQ(back, original);
}

// The longest read the core file layer was asked for, for the test below.
std::atomic<uint32_t> g_longestRead{0};
// Raises the maximum without a lock. When another thread changes it first, the failed exchange
// reloads seen and the loop compares again, so a smaller count cannot replace a larger one. The
// read then goes on to the next layer.
bool NoteRead(Valdrex::File::Layer** self, Valdrex::File::OperationBlock* b) {
    uint32_t seen = g_longestRead.load();
    while (b->count > seen && !g_longestRead.compare_exchange_weak(seen, b->count)) {
    }
    return Valdrex::File::DispatchNext(self, b);
}

// A file with an adjusted key closed before its announced size: the key
// follows the final size, so every sector already stored is enciphered
// again. That runs in bounded pieces, never the whole stored file in
// memory at once (a 256 MiB file took 253 MiB more), and the file reads
// back as written.
TEST(SectorShortClose, AnAdjustedKeyIsReappliedInBoundedRuns) {
    using namespace Valdrex::File;
    // Static, because the layer stack is given the table's address and the same address takes the
    // layer off again. Operation codes are divided by 4 to get their slot.
    static const OperationTable noting = [] {
        OperationTable t{};
        t[FILEOP_READ / 4] = &NoteRead;
        t[FILEOP_READ_SEQUENTIAL / 4] = &NoteRead;
        return t;
    }();
    ResetArchiveSettingsForTesting();
    Testing::TempDir dir("vlq-short-close");
    constexpr uint32_t kAnnounced = 8u << 20;
    constexpr std::size_t kWritten = (6u << 20) + 100;
    const uint32_t flags = BLOCK_FLAG_COMPRESS | BLOCK_FLAG_ENCRYPTED | BLOCK_FLAG_KEY_ADJUSTED;
    for (const int32_t chunk : {0, 65536}) {
        SCOPED_TRACE("MD5 chunks of " + std::to_string(chunk));
        const std::string path = dir.At("short" + std::to_string(chunk) + ".vlq");
        CreateParams params;
        params.sectorSize = 4096;
        params.wantV3 = chunk != 0 ? 1 : 0;
        params.chunkSize = chunk;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        // Noise keeps the stored size near the 6 MiB written, so reading it all back in one piece
        // would show as a very long read.
        const std::vector<uint8_t> data = Noise(kWritten, 7);
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, "secret.bin", kAnnounced, flags, &file));
        ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
        // Cleared after the writes, and the layer stays on just for the close of the file, so
        // reads made by other steps do not count.
        g_longestRead = 0;
        PushLayer(GetStackTop(), &noting);
        VFileCloseFile(file);
        PopLayer(GetStackTop(), &noting);
        // Without this check, a close that read nothing would pass the upper bound below and prove
        // nothing.
        EXPECT_GT(g_longestRead.load(), 0u) << "the short close read nothing back";
        EXPECT_LE(g_longestRead.load(), System_Vellio::SectorReadWriteHandler::kRekeyRunBytes + 4096u);
        ASSERT_TRUE(VFileCloseArchive(archive));
        // The archive is opened anew, so the data comes from the finished file and is deciphered
        // with the key of its final size.
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << VFileGetLastError();
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(VFileLoadFile(archive, "secret.bin", &buffer, &size, 0, 0)) << VFileGetLastError();
        // The size is compared first, so the byte comparison cannot run past the end of the
        // expected data.
        EXPECT_TRUE(size == data.size() && std::memcmp(buffer, data.data(), size) == 0) << size << " bytes";
        VFileUnloadFile(buffer);
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
    ResetArchiveSettingsForTesting();
}

}  // namespace
