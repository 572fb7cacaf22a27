/*
 * Runs the unit-aligning cache layer and the read-back check on real files in a temporary
 * directory. Requests enter the top of a layer stack through InvokeIO. The aligned stack is
 * compared with a plain file that gets the same writes, while the read-back stack is built by hand
 * so that a damaging layer can sit below the check. Writes through the aligned stack may stay
 * cached, so the tests flush or release a file before they expect its bytes on disk.
 */
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/io/simple_layers.h"
#include "archive/verify/align_unit_layer.h"
#include "archive/verify/read_back_layer.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
namespace File = Valdrex::File;

constexpr uint32_t U = kAlignUnitBytes;
constexpr uint32_t kAlignedStack = IO_STACK_PLAIN | IO_STACK_EMPTY | IO_STACK_ALIGN | IO_STACK_READ_BACK;
constexpr uint32_t kCreateMode = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_CREATE_ALWAYS;

// On success the file carries a reference, which the test gives back with ReleaseArchiveFile. When
// the open fails no reference is taken, so the object goes through the call for unopened files and
// the caller gets null.
ArchiveFile* OpenOn(IOLayer* stack, const std::string& path, uint32_t mode = kCreateMode) {
    ArchiveFile* file = CreateArchiveFile(path.c_str(), nullptr, nullptr, 0);
    file->stack = stack;
    IORequest r;
    r.code = IO_OPEN;
    r.name = path.c_str();
    r.openFlags = mode;
    if (!InvokeIO(file, &r)) {
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    AddRefArchiveFile(file);
    return file;
}

// The request's length works both ways: it goes in as the bytes wanted and comes back as the bytes
// moved. A read of 4 at the very end of a file leaves 0 in `out`.
bool Io(ArchiveFile* f, uint32_t code, int64_t offset, void* buffer, uint32_t length, uint32_t* out = nullptr) {
    IORequest r;
    r.code = code;
    r.offset = offset;
    r.buffer = buffer;
    r.length = length;
    const bool ok = InvokeIO(f, &r);
    if (out != nullptr) {
        *out = r.length;
    }
    return ok;
}

// The size comes back in the request's offset field; -1 stands for a failed request, since no real
// size is negative.
int64_t SizeOf(ArchiveFile* f) {
    IORequest r;
    r.code = IO_GET_SIZE;
    return InvokeIO(f, &r) ? r.offset : -1;
}

// As 31 is odd, i * 31 repeats after 256 bytes, and i >> 12 moves that cycle on by one every 4096
// bytes. With seed 1, byte 0 is 7 and byte 4096 is 8, so data that lands a whole 4096-byte block
// off still shows.
std::vector<uint8_t> Pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 12)) & 0xFF);
    }
    return out;
}

TEST(AlignUnitLayer, UnalignedWritesAndReadsAcrossUnitsMatchAPlainFile) {
    Testing::TempDir dir;
    ArchiveFile* aligned = OpenOn(GetIOStack(kAlignedStack), dir.At("aligned.bin"));
    ArchiveFile* plain = OpenOn(GetIOStack(IO_STACK_PLAIN), dir.At("plain.bin"));
    ASSERT_NE(aligned, nullptr);
    ASSERT_NE(plain, nullptr);
    struct Op {
        uint64_t offset;
        uint32_t length;
    };
    // Heads and tails inside units, runs of whole units, gaps, rewrites
    // of cached units and more than four units in play (evictions).
    const Op writes[] = {
        {5, 10},           {U - 7, 20},          {3 * U + 100, 2 * U + 50}, {U / 2, U},
        {7 * U - 1, 2},    {0, 3},               {2 * U, U},                {9 * U + 17, 12345},
        {6 * U, 4 * U},    {4 * U + 8, 3},       {U + 1, 1},
    };
    // Each write gets its own seed, so bytes left over from an older write differ from those that
    // should have replaced them.
    uint32_t seed = 1;
    for (const Op& w : writes) {
        const std::vector<uint8_t> data = Pattern(w.length, seed++);
        auto* bytes = const_cast<uint8_t*>(data.data());
        ASSERT_TRUE(Io(aligned, IO_WRITE, static_cast<int64_t>(w.offset), bytes, w.length)) << w.offset;
        ASSERT_TRUE(Io(plain, IO_WRITE, static_cast<int64_t>(w.offset), bytes, w.length));
        ASSERT_EQ(SizeOf(aligned), SizeOf(plain)) << w.offset;
    }
    const int64_t size = SizeOf(plain);
    const Op reads[] = {
        {0, 16}, {U - 3, 6}, {U / 3, 3 * U}, {2 * U, U}, {6 * U + 1, 4 * U + 100}, {0, static_cast<uint32_t>(size)},
        {static_cast<uint64_t>(size) - 5, 100},
    };
    for (const Op& r : reads) {
        // Both buffers start with the same filler, so comparing them whole also covers the part a
        // short read leaves alone. The last read starts five bytes before the end and asks for
        // 100.
        std::vector<uint8_t> a(r.length, 0xEE);
        std::vector<uint8_t> p(r.length, 0xEE);
        uint32_t na = 0;
        uint32_t np = 0;
        ASSERT_TRUE(Io(aligned, IO_READ, static_cast<int64_t>(r.offset), a.data(), r.length, &na)) << r.offset;
        ASSERT_TRUE(Io(plain, IO_READ, static_cast<int64_t>(r.offset), p.data(), r.length, &np));
        ASSERT_EQ(na, np) << r.offset;
        EXPECT_TRUE(a == p) << r.offset;
    }
    ReleaseArchiveFile(aligned);
    ReleaseArchiveFile(plain);
    // The files are compared after the release because units may still sit in the cache until
    // then.
    EXPECT_EQ(Testing::TempDir::Read(dir.At("aligned.bin")), Testing::TempDir::Read(dir.At("plain.bin")));
}

TEST(AlignUnitLayer, TheLogicalSizeBoundsReadsAndTheTailIsWrittenExactly) {
    Testing::TempDir dir;
    ArchiveFile* f = OpenOn(GetIOStack(kAlignedStack), dir.At("small.bin"));
    ASSERT_NE(f, nullptr);
    char text[] = "0123456789";
    // Ten bytes at offset 5 give a logical size of 15. The flush must then write 15 bytes, five
    // zeros and the digits, with no padding up to a whole unit.
    ASSERT_TRUE(Io(f, IO_WRITE, 5, text, 10));
    EXPECT_EQ(SizeOf(f), 15);
    EXPECT_EQ(Testing::TempDir::Read(dir.At("small.bin")).size(), 0u);  // still cached
    IORequest flush;
    flush.code = IO_FLUSH;
    ASSERT_TRUE(InvokeIO(f, &flush));
    EXPECT_EQ(Testing::TempDir::Read(dir.At("small.bin")), std::string(5, '\0') + "0123456789");

    char out[4];
    uint32_t n = 99;
    // Offset 15 is the end itself, where a read succeeds with nothing; offset 16 lies past it and
    // is a range error.
    EXPECT_TRUE(Io(f, IO_READ, 15, out, 4, &n));
    EXPECT_EQ(n, 0u);
    // Cleared first, so that the code checked below can only come from the refused read.
    Valdrex::ErrorState::Current().code = 0;
    EXPECT_FALSE(Io(f, IO_READ, 16, out, 4));
    EXPECT_EQ(Valdrex::ErrorState::Current().code, 10);
    ASSERT_NE(Valdrex::ErrorState::Current().chain, nullptr);
    EXPECT_EQ(Valdrex::ErrorState::Current().chain->message, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Valdrex::ErrorState::Current().chain->source, 1);
    ReleaseArchiveFile(f);
}

TEST(AlignUnitLayer, DiscardDropsCachedWrites) {
    Testing::TempDir dir;
    ArchiveFile* f = OpenOn(GetIOStack(kAlignedStack), dir.At("discard.bin"));
    ASSERT_NE(f, nullptr);
    char text[] = "kept?";
    ASSERT_TRUE(Io(f, IO_WRITE, 0, text, 5));
    IORequest discard;
    discard.code = IO_DISCARD_BUFFERS;
    InvokeIO(f, &discard);
    // With the cached write dropped, the release has nothing left to put on disk, and the file
    // stays as empty as the open created it.
    ReleaseArchiveFile(f);
    EXPECT_EQ(Testing::TempDir::Read(dir.At("discard.bin")).size(), 0u);
}

// A layer under the read-back check that damages the first byte of every
// unit it writes, as a failing disk would.
bool CorruptingWrite(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    // The byte is flipped after the good write went down and is written straight to the core file,
    // so the layers above see a plain success. A first byte of 0x1C becomes 0xE3 on disk.
    uint8_t flipped = static_cast<uint8_t>(static_cast<uint8_t*>(r->buffer)[0] ^ 0xFF);
    uint32_t one = 1;
    return File::Write(r->file->coreFile, &flipped, r->offset, &one, 0);
}

// Owns a hand-built stack. A file opened on it holds a bare pointer to the layers, so it must be
// released before they are deleted.
class ReadBackFixture : public ::testing::Test {
protected:
    // Layers are pushed from the bottom up. A write therefore meets the read-back check first,
    // then the damage if wanted, then the plain file; with the damage on top, the check would
    // never see it.
    void Build(bool corrupt) {
        IOLayer* top = new IOLayer;
        top->ops = DefaultLayerTable().ops;
        PushIOLayer(&top, PlainFileLayerTable());
        if (corrupt) {
            IOLayerTable damage{0, {}};
            damage.ops[SlotOf(IO_WRITE)] = CorruptingWrite;
            PushIOLayer(&top, damage);
        }
        PushIOLayer(&top, ReadBackVerifyLayerTable());
        m_top = top;
    }
    // Leaves m_top null, so a test may call it between two builds and the framework's own call
    // afterwards finds nothing to delete.
    void TearDown() override {
        while (m_top != nullptr) {
            IOLayer* next = m_top->next;
            delete m_top;
            m_top = next;
        }
    }
    IOLayer* m_top = nullptr;
};

TEST_F(ReadBackFixture, AUnitDamagedAfterItsWriteFailsTheWrite) {
    Testing::TempDir dir;
    const std::vector<uint8_t> data = Pattern(2 * U + 10, 4);
    for (bool corrupt : {false, true}) {
        Build(corrupt);
        ArchiveFile* f = OpenOn(m_top, dir.At(corrupt ? "bad.bin" : "good.bin"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Io(f, IO_WRITE, 0, const_cast<uint8_t*>(data.data()), 2 * U), !corrupt);
        // The last, short unit is checked alike.
        EXPECT_EQ(Io(f, IO_WRITE, 2 * U, const_cast<uint8_t*>(data.data()), 10), !corrupt);
        ReleaseArchiveFile(f);
        TearDown();
    }
}

TEST_F(ReadBackFixture, OnlyUnitAlignedWritesAreAccepted) {
    Testing::TempDir dir;
    Build(false);
    ArchiveFile* f = OpenOn(m_top, dir.At("rb.bin"));
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data = Pattern(2 * U, 5);
    EXPECT_FALSE(Io(f, IO_WRITE, 4096, data.data(), 10));
    ASSERT_TRUE(Io(f, IO_WRITE, 0, data.data(), 2 * U));
    // Inside the file a write must cover whole units; at its end any length.
    EXPECT_FALSE(Io(f, IO_WRITE, 0, data.data(), 100));
    // Starts on a unit boundary and runs 100 bytes past the old end at 2 * U, so the short last
    // unit is allowed.
    EXPECT_TRUE(Io(f, IO_WRITE, U, data.data(), U + 100));
    EXPECT_EQ(SizeOf(f), 2 * U + 100);
    ReleaseArchiveFile(f);
}

}  // namespace
