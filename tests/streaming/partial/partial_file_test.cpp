/*
 * Checks partial files: data followed by a bitfield of present chunks, an optional source record
 * and a 24-byte trailer, plus the split form that keeps header and bits in a .meta file. The usual
 * course is to open, write some chunks, close by destroying the object, then reopen or read the
 * raw bytes, because closing writes the bits and gives up the lock. Forked children play the
 * second process where locking or sudden death matters. The fixture fixes the chunk size so that
 * offsets and bitfield lengths can be worked out by hand.
 */
#include "streaming/partial/partial_file.h"

#include "core/error/error.h"
#include "core/file/posix_layer.h"
#include "streaming/partial/chunk_size.h"
#include "streaming/partial/fresh_start.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/split_partial_file.h"
#include "streaming/partial/stack_file.h"
#include "tests/streaming/streaming_road.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

namespace St = Valdrex::Storage;
constexpr int32_t kChunk = 16384;

class PartialFiles : public StreamingTest::SeamTest {
protected:
    void SetUp() override {
        SeamTest::SetUp();
        St::SetStreamingChunkSize(kChunk);
    }
    void TearDown() override {
        // The chunk size is set through a free function and not held in the fixture, so it would
        // outlast the test; the default is put back for whatever runs next.
        St::SetStreamingChunkSize(St::kDefaultChunkSize);
        SeamTest::TearDown();
    }
    // Opens the fixture's path and gives null on failure. The LowerStack lasts only for this call,
    // while the returned file is used long after it. A null source means that the open names none;
    // the caller's source object has to live through the call.
    std::unique_ptr<St::PartialFile> OpenSingle(uint64_t size, uint32_t version = 1,
                                                const St::PartialSource* source = nullptr) {
        St::LowerStack stack;
        St::OpenOptions options;
        options.source = source;
        return std::unique_ptr<St::PartialFile>(St::PartialFile::Open(stack.get(), path.c_str(), size, version, &options));
    }
    // Writes chunk i of `data` (the last one short).
    static bool WriteChunk(St::PartialFileBase* file, const std::string& data, size_t i) {
        const size_t offset = i * kChunk;
        // With data of 10 * 16384 + 100 bytes, chunk 10 starts at 163840 and min() cuts its length
        // to 100. The index must lie inside the data, or the unsigned subtraction wraps round.
        const size_t length = std::min<size_t>(kChunk, data.size() - offset);
        return file->WriteChunks(data.data() + offset, offset, static_cast<int32_t>(length));
    }
    // Chunk 0 is the leftmost character, the reverse of the stored byte, where chunk 0 is the
    // lowest bit: "0101" means chunks 1 and 3, stored as 0x0A.
    std::string Bits(St::PartialFileBase* file) {
        std::string bits;
        for (int64_t i = 0; i < file->ChunkCount(); ++i) bits += file->IsChunkPresent(i) ? '1' : '0';
        return bits;
    }

    // Declared before path, whose initializer calls dir.At(); members are initialized in
    // declaration order.
    Testing::TempDir dir;
    std::string path = dir.At("pkg/file.bin");
};

TEST_F(PartialFiles, ChunksInRandomOrderSurviveARestart) {
    const std::string data = StreamingTest::RandomBytes(10 * kChunk + 100, 1);
    std::vector<size_t> order(11);
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed gives the same order on each run with a given library. The first six entries
    // are written before the restart and the other five after it.
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
    std::string before;
    {
        auto file = OpenSingle(data.size());
        ASSERT_TRUE(file) << Errors();
        EXPECT_FALSE(file->LacksLock());
        for (size_t k = 0; k < 6; ++k) ASSERT_TRUE(WriteChunk(file.get(), data, order[k]));
        // Taken while the file is still open, so the comparison after the reopen shows that
        // closing stored the same bits that were held in memory.
        before = Bits(file.get());
        EXPECT_FALSE(file->IsComplete());
    }
    EXPECT_FALSE(Testing::TempDir::Exists(path + ".lock"));
    auto file = OpenSingle(data.size());
    ASSERT_TRUE(file);
    EXPECT_EQ(Bits(file.get()), before);
    for (size_t k = 0; k < 6; ++k) {
        std::string got(kChunk, '\0');
        const size_t i = order[k];
        // The short last chunk may be among the six, in which case just its 100 bytes are read and
        // compared.
        const size_t length = std::min<size_t>(kChunk, data.size() - i * kChunk);
        ASSERT_TRUE(file->Read(got.data(), i * kChunk, length)) << i;
        EXPECT_TRUE(got.compare(0, length, data, i * kChunk, length) == 0) << i;
    }
    for (size_t k = 6; k < 11; ++k) ASSERT_TRUE(WriteChunk(file.get(), data, order[k]));
    EXPECT_TRUE(file->IsRangeLocal(0, data.size()));
    // The file has to be closed before its raw bytes are read, since closing is what brings the
    // bitfield on disk up to date.
    file.reset();
    const std::string stored = Testing::TempDir::Read(path);
    // Eleven chunks need 11 bits, so 2 bytes of bitfield, then the 24-byte trailer.
    ASSERT_EQ(stored.size(), data.size() + 2 + 24);
    EXPECT_TRUE(stored.compare(0, data.size(), data) == 0);
    auto reopened = OpenSingle(data.size());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->IsComplete());
}

// Each case stores a file with one chunk present, then opens it with the chunk size set to 16384.
// Chunk 0 still being present tells a resumed file from one begun again. A stored version of -5,
// which is 4294967291 as an unsigned value, counts as version 5.
TEST_F(PartialFiles, StoredFilesThatDoNotFitAreStartedAfresh) {
    struct Case {
        const char* name;
        int32_t storedChunk;
        uint32_t storedVersion, openVersion;
        bool keeps;
    } cases[] = {
        {"same file", kChunk, 5, 5, true},
        {"negated file version", kChunk, static_cast<uint32_t>(-5), 5, true},
        {"other file version", kChunk, 5, 6, false},
        {"other chunk size", 4096, 5, 5, false},
    };
    const std::string data = StreamingTest::RandomBytes(4 * kChunk, 2);
    for (const Case& c : cases) {
        std::remove(path.c_str());
        St::SetStreamingChunkSize(c.storedChunk);
        {
            auto file = OpenSingle(data.size(), c.storedVersion);
            ASSERT_TRUE(file) << c.name;
            // Uses WriteChunks directly because WriteChunk assumes kChunk, whereas the last case
            // stores chunks of 4096 bytes.
            ASSERT_TRUE(file->WriteChunks(data.data(), 0, c.storedChunk)) << c.name;
        }
        St::SetStreamingChunkSize(kChunk);
        auto file = OpenSingle(data.size(), c.openVersion);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->GetChunkSize(), kChunk) << c.name;
        EXPECT_EQ(file->IsChunkPresent(0), c.keeps) << c.name;
        file.reset();
        // Shows that the old layout is gone as well: at 4096 bytes a chunk, 65536 bytes make 16
        // chunks and a 2-byte bitfield, while at 16384 they make 4 chunks and 1 byte.
        EXPECT_EQ(Testing::TempDir::Read(path).size(), data.size() + 1 + 24) << c.name;
    }
}

// A stored file is resumed only from the source the open names: one that
// misses chunks and came from another source, or records none (written by
// an older program), is started afresh before anything is fetched, and the
// fresh start says why and how much was dropped. A whole file, or an open
// that names no source, keeps what is stored as before. A file begun with a
// source records it behind its bitfield.
TEST_F(PartialFiles, AStoredFileIsResumedOnlyFromTheSourceTheOpenNames) {
    St::PartialSource a, b;
    a.digest.fill(0xA1);
    a.known = true;
    b.digest.fill(0xB2);
    b.known = true;
    // Left with known unset, this stands for "no source". The cases hold references to a, b and
    // none, so these three are declared ahead of the table.
    const St::PartialSource none;
    struct Case {
        const char* name;
        const St::PartialSource& stored;
        const St::PartialSource& asked;
        size_t storedChunks;  // written before the reopen (4: the whole file)
        uint64_t openSize;    // 0: the stored size
        bool keeps;
        const char* reason;   // the fresh start's, when not kept
    } cases[] = {
        {"same source", a, a, 1, 0, true, ""},
        {"another source", a, b, 1, 0, false, "it was begun from another source than the manifest names now"},
        {"no source recorded", none, a, 1, 0, false, "it records no source"},
        {"no source asked", a, none, 1, 0, true, ""},
        {"neither names one", none, none, 1, 0, true, ""},
        {"whole file of another source", a, b, 4, 0, true, ""},
        {"another size", a, a, 1, 5 * kChunk, false, "it holds a file of 65536 bytes, not 81920"},
    };
    const std::string data = StreamingTest::RandomBytes(4 * kChunk, 7);
    std::vector<St::FreshStart> starts;
    // The observer appends to the local vector by reference, which is why it is taken off again at
    // the end of the test, before the vector is destroyed.
    St::SetFreshStartObserver([&starts](const St::FreshStart& start) { starts.push_back(start); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        {
            auto file = OpenSingle(data.size(), 1, &c.stored);
            ASSERT_TRUE(file) << Errors();
            for (size_t i = 0; i < c.storedChunks; ++i) ASSERT_TRUE(WriteChunk(file.get(), data, i));
        }
        // For 65536 bytes this gives 65561 without a source (1 bitfield byte and 24 of trailer)
        // and 65577 with the 16-byte record.
        EXPECT_EQ(Testing::TempDir::Read(path).size(), data.size() + 1 + (c.stored.known ? 16 : 0) + 24)
            << "the source is recorded behind the bitfield, and only when known";
        // Creating the stored file may have reported something too; clearing here leaves just what
        // the reopen reports.
        starts.clear();
        const uint64_t size = c.openSize != 0 ? c.openSize : data.size();
        auto file = OpenSingle(size, 1, &c.asked);
        ASSERT_TRUE(file) << Errors();
        EXPECT_EQ(file->IsChunkPresent(0), c.keeps);
        if (c.keeps) {
            EXPECT_TRUE(starts.empty());
            // The stored source is expected, not the one asked for: a whole file begun from a and
            // opened with b goes on recording a.
            EXPECT_EQ(file->Source(), c.stored) << "the record on disk";
            continue;
        }
        ASSERT_EQ(starts.size(), 1u) << "the fresh start is told once";
        EXPECT_EQ(starts[0].path, path);
        // rfind with position 0 can match only at the start, so this is a prefix test, and the
        // reason may go on with further details.
        EXPECT_EQ(starts[0].reason.rfind(c.reason, 0), 0u) << starts[0].reason;
        // One chunk was stored in each case that gets here, so 16384 bytes are reported as
        // dropped.
        EXPECT_EQ(starts[0].presentBytes, c.storedChunks * kChunk);
        EXPECT_EQ(file->Source(), c.asked) << "begun again from the source asked";
        file.reset();
        // The new size counts here: the last case asks for 81920 bytes, which is 5 chunks and
        // still 1 bitfield byte, so the file ends up 81961 bytes long.
        EXPECT_EQ(Testing::TempDir::Read(path).size(), size + 1 + 16 + 24);
        auto again = OpenSingle(size, 1, &c.asked);
        ASSERT_TRUE(again);
        EXPECT_EQ(starts.size(), 1u) << "the new file resumes from its own source";
    }
    St::SetFreshStartObserver(nullptr);
}

TEST_F(PartialFiles, EdgeSizesAndFinishedFiles) {
    // A file exactly its size is finished: all bits set, trailer added.
    const std::string data = StreamingTest::RandomBytes(3 * kChunk + 5, 3);
    dir.Write("pkg/file.bin", data);
    {
        auto file = OpenSingle(data.size());
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->IsComplete());
        // Two whole chunks are asked for and both count as local, although nothing was written
        // through this object.
        EXPECT_EQ(file->GetLocalAmount(0, 2 * kChunk), 2u * kChunk);
    }
    // The 49157 bytes make 3 full chunks and one of 5 bytes, so 4 bits fit in 1 byte ahead of the
    // trailer.
    EXPECT_EQ(Testing::TempDir::Read(path).size(), data.size() + 1 + 24);
    // A file of 0 bytes holds only its trailer.
    std::remove(path.c_str());
    { ASSERT_TRUE(OpenSingle(0)); }
    // No chunks means no bitfield byte at all, which leaves the 24 bytes of the trailer.
    EXPECT_EQ(Testing::TempDir::Read(path).size(), 24u);
    // Writes that break the chunk rules are refused.
    std::remove(path.c_str());
    auto file = OpenSingle(data.size());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->WriteChunks(data.data(), 100, kChunk)) << "misaligned";
    EXPECT_FALSE(file->WriteChunks(data.data(), 0, 100)) << "short chunk not at the end";
    // The last chunk holds 5 bytes, so a length of 6 from offset 49152 ends at 49158, one byte
    // beyond the file.
    EXPECT_FALSE(file->WriteChunks(data.data(), 3 * kChunk, 6)) << "past the end";
    EXPECT_TRUE(file->WriteChunks(data.data() + 3 * kChunk, 3 * kChunk, 5)) << "the short last chunk";
    EXPECT_TRUE(file->IsChunkPresent(3));
    // Unaligned writes count bytes until a chunk is whole.
    EXPECT_TRUE(file->WriteData(data.data() + 10, 10, kChunk - 10));
    // 16374 of the chunk's 16384 bytes have arrived. The bit stays clear until the next write
    // brings the first 10, even though these come after the rest.
    EXPECT_FALSE(file->IsChunkPresent(0));
    EXPECT_TRUE(file->WriteData(data.data(), 0, 10));
    EXPECT_TRUE(file->IsChunkPresent(0));
    // Clearing a range is written at close.
    EXPECT_TRUE(file->SetRangeRemote(0, 1));
    // Destroying the object stores the cleared bit. The byte right behind the data is the
    // bitfield's first, and its lowest bit stands for chunk 0.
    file.reset();
    EXPECT_EQ(static_cast<uint8_t>(Testing::TempDir::Read(path)[data.size()]) & 1, 0);
}

// Puts range questions to a file whose chunks 1, 2 and 4 are present. IsRangeLocal asks whether
// the whole range is there, while GetLocalAmount adds up the present bytes wherever they lie in
// it. The half-chunk case covers 8192 to 57344: it meets chunks 1 and 2 in full and halves of the
// absent 0 and 3, so the amount is 32768. An empty range counts as local even inside absent chunk
// 3.
TEST_F(PartialFiles, RangeQuestions) {
    const std::string data = StreamingTest::RandomBytes(6 * kChunk, 4);
    auto file = OpenSingle(data.size());
    ASSERT_TRUE(file);
    for (size_t i : {1u, 2u, 4u}) ASSERT_TRUE(WriteChunk(file.get(), data, i));  // 011010
    struct Case {
        uint64_t offset, length;
        bool local;
        uint64_t amount;
    } cases[] = {
        {kChunk, 2 * kChunk, true, 2 * kChunk},
        {kChunk + 10, 100, true, 100},
        {0, 2 * kChunk, false, kChunk},
        {kChunk / 2, 3 * kChunk, false, 2 * kChunk},
        {4 * kChunk, kChunk, true, kChunk},
        {5 * kChunk, kChunk + 1, false, 0},
        {3 * kChunk, 0, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file->IsRangeLocal(c.offset, c.length), c.local) << c.offset << "+" << c.length;
        EXPECT_EQ(file->GetLocalAmount(c.offset, c.length), c.amount) << c.offset << "+" << c.length;
    }
    St::ChunkRange run;
    // The run is filled in although the answer is false: chunk 3 is the first gap, and chunk 5 is
    // still missing behind it. In the second query chunk 5 is the one gap and reaches the end of
    // the range, and the answer is true.
    EXPECT_FALSE(file->FindMissingRange(kChunk, 5 * kChunk, &run));
    EXPECT_EQ(run.offset, 3u * kChunk);
    EXPECT_EQ(run.count, 1);
    EXPECT_TRUE(file->FindMissingRange(4 * kChunk, 2 * kChunk, &run));
    EXPECT_EQ(run.offset, 5u * kChunk);
    EXPECT_EQ(file->GetLocalSize(), 3u * kChunk);
}

TEST_F(PartialFiles, CreatedWithoutLinksAndWithModesLessTheMask) {
    struct Case {
        mode_t mask, data, lock;
    } cases[] = {{022, 0644, 0600}, {077, 0600, 0600}};
    for (const Case& c : cases) {
        std::remove(path.c_str());
        // The mask belongs to the whole process, so it is put back straight after the open, before
        // an assertion can leave the test.
        const mode_t old = umask(c.mask);
        auto file = OpenSingle(100);
        umask(old);
        ASSERT_TRUE(file);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.data) << std::oct << c.mask;
        // Checked while the file is open, because closing removes the lock file. The lock stays at
        // 0600 under both masks, while the data file loses its group and other bits under 077.
        ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.lock) << std::oct << c.mask;
    }
    // A link where the file belongs is not followed.
    const std::string target = dir.Write("target.txt", "keep me");
    const std::string link = dir.At("pkg/link.bin");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    St::LowerStack stack;
    std::unique_ptr<St::PartialFile> linked(St::PartialFile::Open(stack.get(), link.c_str(), 100, 1, nullptr));
    EXPECT_FALSE(linked);
    // The target holds 8 bytes and the open asked for 100, so a followed link would show up as a
    // longer or altered target.
    EXPECT_EQ(Testing::TempDir::Read(target), "keep me");
    EXPECT_FALSE(Testing::TempDir::Exists(link + ".lock")) << "a failed open leaves no lock file";
}

// Runs `body` in a forked child; answers its exit code.
template <typename Body>
int InChild(Body body) {
    const pid_t pid = fork();
    // The body's own locals are destroyed when it returns, so a file opened in it closes normally.
    // _exit then skips the parent's inherited objects, such as the temp directory, which the child
    // must not clean up.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // Adding 100 keeps death by signal apart from the small codes the bodies return: SIGKILL,
    // signal 9, comes back as 109.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(PartialFiles, OnlyTheLockHolderWritesTheBitfield) {
    const std::string data = StreamingTest::RandomBytes(4 * kChunk, 5);
    auto holder = OpenSingle(data.size());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WriteChunk(holder.get(), data, 0));
    // Without this flush, chunk 0's bit might not be on disk yet, and the child checks for it. It
    // also settles the bytes that are compared afterwards.
    ASSERT_TRUE(holder->FlushBitfield());
    const std::string onDisk = Testing::TempDir::Read(path);
    // Another process opens the well-formed file without the lock, writes a
    // chunk's data, and cannot change the bitfield or the trailer.
    const int child = InChild([&] {
        auto other = OpenSingle(data.size());
        if (!other) return 1;
        if (!other->LacksLock()) return 2;
        if (!other->IsChunkPresent(0)) return 3;
        // FlushBitfield reports success to a process without the lock even though it leaves the
        // file's bits alone, so a true answer does not mean the bits were stored.
        if (!WriteChunk(other.get(), data, 2) || !other->FlushBitfield()) return 4;
        return 0;
    });
    EXPECT_EQ(child, 0);
    const std::string after = Testing::TempDir::Read(path);
    // The comparison starts behind the data because the child was allowed to write chunk 2 there;
    // just the bitfield byte and the trailer have to match.
    EXPECT_EQ(after.substr(data.size()), onDisk.substr(data.size())) << "bitfield or trailer changed by a non-holder";
    // Gives up the lock so that the next child can take it.
    holder.reset();
    // A lock held by a process that died blocks nobody.
    EXPECT_EQ(InChild([&] {
                  auto file = OpenSingle(data.size());
                  if (!file || file->LacksLock()) return 1;
                  kill(getpid(), SIGKILL);
                  return 2;
              }),
              100 + SIGKILL);
    // SIGKILL runs no destructors, so the lock file is left behind. The open below still gets the
    // lock, which shows that the file's mere existence does not count as being locked.
    ASSERT_TRUE(Testing::TempDir::Exists(path + ".lock"));
    auto next = OpenSingle(data.size());
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->LacksLock());
}

// Kills a process in the middle of its write loop and checks the rule that makes a resume
// possible: a chunk marked present on disk has its full data there. Absent chunks are merely
// fetched again.
TEST_F(PartialFiles, AWriterKilledMidDownloadLosesNothing) {
    const std::string data = StreamingTest::RandomBytes(40 * kChunk + 77, 6);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        auto file = OpenSingle(data.size());
        if (!file) _exit(1);
        // Since 7 and 41 share no factor, the steps visit all 41 chunks before repeating. Chunk 20
        // comes up as the 39th write (38 * 7 = 266 = 6 * 41 + 20), so the parent is told once
        // nearly everything is written. The loop has no end of its own; the kill stops it.
        for (size_t i = 0;; i = (i + 7) % 41) {
            WriteChunk(file.get(), data, i);
            file->FlushBitfield();
            if (i == 20) {
                char c = 1;
                if (write(ready[1], &c, 1) != 1) _exit(2);
            }
        }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 and fail the test, where it would otherwise wait forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, SIGKILL);
    // Waits until the child is really gone, so that it can neither write nor hold the lock when
    // the file is opened again.
    waitpid(pid, nullptr, 0);
    close(ready[0]);

    auto file = OpenSingle(data.size());
    ASSERT_TRUE(file) << Errors();
    int present = 0;
    for (int64_t i = 0; i < file->ChunkCount(); ++i) {
        if (!file->IsChunkPresent(i)) continue;
        ++present;
        const size_t length = std::min<size_t>(kChunk, data.size() - i * kChunk);
        std::string got(length, '\0');
        ASSERT_TRUE(file->Read(got.data(), i * kChunk, length));
        ASSERT_TRUE(got == data.substr(i * kChunk, length)) << "chunk " << i << " marked present but damaged";
    }
    // Guards against an empty pass: with no chunk marked present, the loop above would have
    // compared nothing.
    EXPECT_GT(present, 0);
    for (int64_t i = 0; i < file->ChunkCount(); ++i) {
        if (!file->IsChunkPresent(i)) {
            ASSERT_TRUE(WriteChunk(file.get(), data, static_cast<size_t>(i)));
        }
    }
    file.reset();
    EXPECT_TRUE(Testing::TempDir::Read(path).compare(0, data.size(), data) == 0);
}

// In the split form the data file is exactly as long as its content, with no trailer, and the
// header and bits live beside it. Bits have to survive a reopen with the same version, and be
// dropped when the version differs.
TEST_F(PartialFiles, SplitFormKeepsItsMetaAndStartsAfreshOnAnotherVersion) {
    const std::string data = StreamingTest::RandomBytes(3 * kChunk + 9, 7);
    dir.MakeDirectory("pkg");  // the split form does not make its folder
    St::LowerStack stack;
    {
        std::unique_ptr<St::SplitPartialFile> file(St::SplitPartialFile::Open(stack.get(), path.c_str(), data.size(), 4, nullptr));
        ASSERT_TRUE(file) << Errors();
        ASSERT_TRUE(WriteChunk(file.get(), data, 1));
        ASSERT_TRUE(WriteChunk(file.get(), data, 3));
    }
    EXPECT_EQ(Testing::TempDir::Read(path).size(), data.size());
    // The 24-byte header and 1 byte for the 4 chunks; nothing is added to the data file itself.
    EXPECT_EQ(Testing::TempDir::Read(path + ".meta").size(), 24u + 1u);
    {
        std::unique_ptr<St::SplitPartialFile> file(St::SplitPartialFile::Open(stack.get(), path.c_str(), data.size(), 4, nullptr));
        ASSERT_TRUE(file);
        EXPECT_EQ(Bits(file.get()), "0101");
        ASSERT_TRUE(WriteChunk(file.get(), data, 0));
        ASSERT_TRUE(WriteChunk(file.get(), data, 2));
        EXPECT_TRUE(file->IsComplete());
    }
    EXPECT_TRUE(Testing::TempDir::Read(path) == data);
    std::unique_ptr<St::SplitPartialFile> file(St::SplitPartialFile::Open(stack.get(), path.c_str(), data.size(), 5, nullptr));
    ASSERT_TRUE(file);
    EXPECT_EQ(Bits(file.get()), "0000") << "the bits of another version describe other bytes";
    EXPECT_EQ(file->FileVersion(), 5u);
}

// Covers opening through a handle the caller already has, where no size or version is passed in.
// The calls show the two flags: the first allows a partial file to be started when no trailer is
// found, the second asks for the lock.
TEST_F(PartialFiles, OpenOnAHandleReadsOrStartsThePartialFile) {
    const std::string data = StreamingTest::RandomBytes(4 * kChunk, 8);
    St::LowerStack stack;
    const uint32_t rw = Valdrex::File::OPEN_READ | Valdrex::File::OPEN_WRITE;
    {
        auto file = OpenSingle(data.size(), 6);
        ASSERT_TRUE(file);
        ASSERT_TRUE(WriteChunk(file.get(), data, 0));
        ASSERT_TRUE(WriteChunk(file.get(), data, 2));
    }
    {
        // A stored file: its trailer gives size, version and bits, and the
        // bits written later reach the file at close.
        Valdrex::File::FileHandle* handle = St::StackOpen(stack.get(), path.c_str(), rw, St::kDataFileMode);
        ASSERT_TRUE(handle);
        std::unique_ptr<St::PartialFile> file(St::OpenPartialFileOnHandle(handle, false, true));
        ASSERT_TRUE(file) << Errors();
        EXPECT_FALSE(file->LacksLock());
        EXPECT_EQ(file->Size(), data.size());
        EXPECT_EQ(file->FileVersion(), 6u);
        EXPECT_EQ(Bits(file.get()), "1010");
        ASSERT_TRUE(WriteChunk(file.get(), data, 1));
    }
    EXPECT_FALSE(Testing::TempDir::Exists(path + ".lock"));
    // The temporary file lives until the end of this statement, long enough for Bits to read it,
    // and then closes and releases the lock.
    EXPECT_EQ(Bits(OpenSingle(data.size(), 6).get()), "1110");

    // A plain file becomes a partial file of its own length with nothing
    // present; its bytes stay where they are.
    const std::string plain = dir.At("plain.bin");
    const std::string bytes = StreamingTest::RandomBytes(2 * kChunk + 7, 9);
    dir.Write("plain.bin", bytes);
    Valdrex::File::FileHandle* handle = St::StackOpen(stack.get(), plain.c_str(), rw, St::kDataFileMode);
    ASSERT_TRUE(handle);
    // The same handle serves both refused opens and the successful one below, so a refusal must
    // leave it open and usable.
    EXPECT_FALSE(St::OpenPartialFileOnHandle(handle, false, true)) << "no trailer to read";
    EXPECT_FALSE(St::OpenPartialFileOnHandle(handle, true, false)) << "a new header needs the lock";
    EXPECT_FALSE(Testing::TempDir::Exists(plain + ".lock"));
    EXPECT_EQ(Testing::TempDir::Read(plain), bytes) << "failed opens change nothing";
    std::unique_ptr<St::PartialFile> made(St::OpenPartialFileOnHandle(handle, true, true));
    ASSERT_TRUE(made) << Errors();
    EXPECT_EQ(made->Size(), bytes.size());
    // The 32775 bytes make 3 chunks. The content is kept but not vouched for, so all three count
    // as absent.
    EXPECT_EQ(Bits(made.get()), "000");
    made.reset();
    const std::string onDisk = Testing::TempDir::Read(plain);
    ASSERT_EQ(onDisk.size(), bytes.size() + 1 + 24);
    EXPECT_EQ(onDisk.substr(0, bytes.size()), bytes);
    // The trailer follows the single bitfield byte and opens with these four characters.
    EXPECT_EQ(onDisk.substr(bytes.size() + 1, 4), "ptv3");
    St::LowerStack again;
    std::unique_ptr<St::PartialFile> reopened(St::PartialFile::Open(again.get(), plain.c_str(), bytes.size(), 0, nullptr));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Bits(reopened.get()), "000");
}

// A manifest's size larger than the volume: the open fails at once with
// the disk-full error, retries nothing (a full volume stays full) and
// leaves neither the data file nor its lock behind.
TEST_F(PartialFiles, AClaimLargerThanTheVolumeFailsAtOnceAndLeavesNothing) {
    // Mounting a volume is confined to a mount namespace of its own. Outside one, the macro takes
    // over and this run ends before it mounts anything.
    if (!Testing::InOwnMountNamespace()) {
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    // A mebibyte above the floor that every claim leaves free.
    Testing::SmallVolume volume(dir.At("volume"), Valdrex::File::kMinimumFreeBytes + (1 << 20));
    ASSERT_TRUE(volume.Mounted());
    ASSERT_EQ(::mkdir(dir.At("volume/pkg").c_str(), 0755), 0);
    const std::string onVolume = dir.At("volume/pkg/file.bin");
    // Measured once the folder exists, so the space taken by the folder does not disturb the
    // comparison after the failed open.
    const uint64_t freeBefore = Testing::FreeBytes(volume.Path());
    {
        St::LowerStack stack;
        std::unique_ptr<St::PartialFile> file(
            St::PartialFile::Open(stack.get(), onVolume.c_str(), uint64_t{1} << 30, 1, nullptr));
        EXPECT_FALSE(file);
    }
    {
        // The recorded state is read under its mutex. A retry would wait before trying again and
        // so leave an entry in sleeps.
        std::lock_guard<std::mutex> hold(StreamingTest::State().mutex);
        EXPECT_TRUE(StreamingTest::State().sleeps.empty()) << StreamingTest::State().sleeps.size() << " retries";
    }
    bool noSpace = false;
    // Walks the whole chain, since the disk-full error need not be the first entry: code and
    // source have to match on the same one.
    for (const Valdrex::ErrorChain* r = Valdrex::ErrorState::Current().chain; r != nullptr; r = r->next)
        noSpace = noSpace || (r->code == 11 && r->source == Valdrex::ERROR_SOURCE_PARTIAL_FILE);
    EXPECT_TRUE(noSpace) << "Failed to create data archive - Insufficient disk space";
    EXPECT_FALSE(Testing::TempDir::Exists(onVolume));
    EXPECT_FALSE(Testing::TempDir::Exists(onVolume + ".lock"));
    EXPECT_EQ(Testing::FreeBytes(volume.Path()), freeBefore);

    // What fits is still made, and a file that was there before a failed
    // open stays.
    {
        St::LowerStack stack;
        std::unique_ptr<St::PartialFile> file(
            St::PartialFile::Open(stack.get(), onVolume.c_str(), 4 * kChunk, 1, nullptr));
        ASSERT_TRUE(file);
        EXPECT_TRUE(WriteChunk(file.get(), StreamingTest::Pattern(4 * kChunk), 0));
    }
    {
        St::LowerStack stack;
        std::unique_ptr<St::PartialFile> file(
            St::PartialFile::Open(stack.get(), onVolume.c_str(), uint64_t{1} << 30, 2, nullptr));
        EXPECT_FALSE(file);
    }
    // The second open differs in size and version, so the stored file could not be resumed. Since
    // the open failed, the file has to be there still.
    EXPECT_TRUE(Testing::TempDir::Exists(onVolume));
}

// A layer over the POSIX one that says its volume can hold sparse files
// (or not) and records what is asked of it.
struct SparseVolume {
    // The state is static because the table holds plain functions that are handed no SparseVolume
    // object. A forked child gets its own copy, so what it records is not seen by the parent.
    static bool supports;
    static int setSparse;
    static std::vector<std::pair<int64_t, int64_t>> given;
    static bool Supports(Valdrex::File::Layer**, Valdrex::File::OperationBlock* b) {
        b->sparseAnswer = supports ? 1 : 0;
        return true;
    }
    static bool SetSparse(Valdrex::File::Layer**, Valdrex::File::OperationBlock* b) {
        // Adds up the flag itself, so a request to turn sparseness off would not count.
        setSparse += b->sparseOn;
        return true;
    }
    static bool Deallocate(Valdrex::File::Layer**, Valdrex::File::OperationBlock* b) {
        // Just notes offset and length and reports success; nothing is released on disk, so the
        // file's bytes stay as they were.
        given.emplace_back(b->value, b->length);
        return true;
    }
    static const Valdrex::File::OperationTable* Table() {
        static const Valdrex::File::OperationTable table = [] {
            Valdrex::File::OperationTable t{};
            // The operation codes are divided by 4 to give table slots. Slots not set here stay
            // null from the value-initialization.
            t[Valdrex::File::FILEOP_VOLUME_SUPPORTS_SPARSE / 4] = &Supports;
            t[Valdrex::File::FILEOP_SET_SPARSE / 4] = &SetSparse;
            t[Valdrex::File::FILEOP_DEALLOCATE_RANGE / 4] = &Deallocate;
            return t;
        }();
        return &table;
    }
};
bool SparseVolume::supports = false;
int SparseVolume::setSparse = 0;
std::vector<std::pair<int64_t, int64_t>> SparseVolume::given;

TEST_F(PartialFiles, ASparseFileGivesBackTheSpaceOfAbsentChunks) {
    using Runs = std::vector<std::pair<int64_t, int64_t>>;
    const std::string data = StreamingTest::RandomBytes(6 * kChunk, 10);
    St::LowerStack stack;
    // The stack is shared by all opens in this test, so the recording layer pushed once here sees
    // the requests of each of them.
    Valdrex::File::PushLayer(stack.get(), SparseVolume::Table());
    // Resets the records before each open, so the expectations that follow describe that one open
    // alone.
    auto open = [&](bool sparse, bool supports) {
        SparseVolume::supports = supports;
        SparseVolume::setSparse = 0;
        SparseVolume::given.clear();
        St::OpenOptions options;
        options.sparse = sparse;
        return std::unique_ptr<St::PartialFile>(St::OpenPartialFile(stack.get(), path.c_str(), data.size(), 1, &options));
    };
    {
        auto file = open(true, true);
        ASSERT_TRUE(file) << Errors();
        EXPECT_EQ(SparseVolume::setSparse, 2) << "marked sparse while empty, and again before the space is given back";
        // None of the 6 chunks of a new file is present, so they form a single run of 98304 bytes.
        EXPECT_EQ(SparseVolume::given, (Runs{{0, 6 * kChunk}}));
        ASSERT_TRUE(WriteChunk(file.get(), data, 1));
        ASSERT_TRUE(WriteChunk(file.get(), data, 3));
        // Bytes of a chunk written in part, which its bit does not show.
        ASSERT_TRUE(file->WriteData(data.data() + 4 * kChunk + 10, 4 * kChunk + 10, 100));
    }
    struct Case {
        bool sparse, supports;
        Runs given;
    };
    // Space is given back just when the open asks for it and the volume supports it. In the first
    // case chunks 0, 2 and 5 go as separate runs; chunk 4 is absent by its bit but is spared for
    // the 100 bytes written into it.
    const Case cases[] = {
        {true, true, {{0, kChunk}, {2 * kChunk, kChunk}, {5 * kChunk, kChunk}}},
        {true, false, {}},
        {false, true, {}},
    };
    for (const Case& c : cases) {
        auto file = open(c.sparse, c.supports);
        ASSERT_TRUE(file);
        EXPECT_EQ(SparseVolume::given, c.given) << c.sparse << c.supports;
        // Giving space back leaves the bits alone: chunks 1 and 3 remain present in all three
        // cases.
        EXPECT_EQ(Bits(file.get()), "010100");
    }
    // A holder that is not the lock's holder gives nothing back.
    auto holder = open(false, true);
    ASSERT_TRUE(holder);
    // The child has to judge its own copy of the records and answer by exit code: 1 for a failed
    // open, 2 for wrongly getting the lock, 3 for space given back without it.
    EXPECT_EQ(InChild([&] {
                  auto other = open(true, true);
                  return !other ? 1 : !other->LacksLock() ? 2 : SparseVolume::given.empty() ? 0 : 3;
              }),
              0);
}

}  // namespace
