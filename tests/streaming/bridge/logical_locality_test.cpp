// The locality helpers over a real archive: written by the archive writer
// with MD5 chunks of 4096 bytes, served as a package by the content-server
// stand-in and opened through the archive library while it streams. A
// recording request queue shows which core-file ranges each call asked for.
#include "streaming/bridge/archive_block_locality.h"
#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/archive_file_remote.h"
#include "streaming/bridge/archive_path_locality.h"
#include "streaming/bridge/file_local_amounts.h"
#include "streaming/bridge/file_range_requests.h"
#include "streaming/bridge/logical_range_locality.h"

#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "streaming/layer/path_id.h"
#include "streaming/request/basic_queue.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_registry.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace S = Valdrex::Streaming;
namespace V = Valdrex::Vellio;
using Standins::ContentServer;
using Range = std::pair<uint64_t, uint64_t>;

// The expected numbers below rest on this size: an MD5 of 16 bytes for each started chunk, kept
// behind a file's stored bytes. 70000 bytes make 17 full chunks and a short one, so 18 MD5s or 288
// bytes.
constexpr uint32_t kMd5Chunk = 4096;

// Serves requests with a BasicQueue of its own and notes every range asked.
class RecordingQueue : public S::IQueue {
public:
    // The range is noted before the request is handed on, so the note does not depend on the
    // request after the inner queue has it, and a caller that waited for completion finds it in
    // Take().
    void Enqueue(S::StreamingRequest* request) override {
        Note(request);
        m_inner.Enqueue(request);
    }
    // Noted like a queued request, so the list shows what was asked for, not what was downloaded.
    // A test that asks again for something already local still counts on seeing its range.
    void OnLocalRequest(S::StreamingRequest* request) override {
        Note(request);
        m_inner.OnLocalRequest(request);
    }
    // Passed on without a note, so a request reported here adds nothing to the list.
    void OnUnservedRequest(S::StreamingRequest* request) override { m_inner.OnUnservedRequest(request); }
    bool Start(bool paused) override { return m_inner.Start(paused); }
    void Stop() override { m_inner.Stop(); }
    void Pause() override { m_inner.Pause(); }
    void Resume() override { m_inner.Resume(); }
    void Drain() override { m_inner.Drain(); }

    // Empties the list as it returns it, so a call shows just the ranges asked since the previous
    // one. A test that cares about exact ranges has to take away earlier ones first.
    std::vector<Range> Take() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return std::exchange(m_ranges, {});
    }

private:
    void Note(S::StreamingRequest* request) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_ranges.emplace_back(request->Offset(), request->Length());
    }

    S::BasicQueue m_inner;
    // Guards m_ranges, since requests may be noted on another thread than the one that calls
    // Take().
    std::mutex m_mutex;
    // Offset and length within the archive's file, in the order asked. Tests compare whole lists,
    // so the order matters.
    std::vector<Range> m_ranges;
};

// Lives on the stack of a test, so an asynchronous request must have completed before the test
// returns; Settle() is what waits for that.
class Recorder : public S::CompletionCallback {
public:
    // Counts instead of setting a flag, so that a second completion, or a success followed by a
    // failure, shows up in the totals. The counters are atomic because the completion can come
    // from another thread.
    void OnComplete() override { (Succeeded() ? successes : failures)++; }
    // Waits (bounded) for the completion, then a moment for a second one.
    void Settle() {
        // Gives up after 10000 sleeps of a millisecond, ten seconds or a little more. Both
        // counters are then still 0 and the test fails on its expectations instead of hanging.
        for (int i = 0; i < 10000 && successes + failures == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
};

struct StoredFile {
    const char* name;
    size_t size;
    uint32_t flags;
};

// Large enough that no file shares a stream chunk with the header or the
// tables that opening reads.
const StoredFile kFiles[] = {
    {"lead.bin", 40000, 0},
    {"data\\big.bin", 70000, 0},
    {"data\\packed.bin", 90000, V::BLOCK_FLAG_COMPRESS},
    {"data\\small.bin", 3000, 0},
    {"data\\late.bin", 60000, V::BLOCK_FLAG_COMPRESS},
    {"trail.bin", 40000, 0},
};

class LogicalLocality : public StreamingTest::RoadTest {
protected:
    // The order matters: the server must exist before the manifest is published with its URL, and
    // the queue must run before streaming is started with it. From then on the requests of the
    // streaming layer pass through the recorder.
    void SetUp() override {
        RoadTest::SetUp();
        server = std::make_unique<ContentServer>(content.path());
        const std::string bytes = BuildArchive();
        ASSERT_FALSE(bytes.empty());
        const std::string manifest = Publish("archive.vlq", bytes, {server->BaseUrl()}, 16384);
        ASSERT_TRUE(queue.Start(false));
        ASSERT_TRUE(S::InitializeStreaming((server->BaseUrl() + manifest).c_str(), base.path().c_str(), &queue, nullptr))
            << Errors();
        ASSERT_TRUE(VFileOpenArchive(LocalPath("archive.vlq").c_str(), 0, 0, &archive)) << VFileGetLastError();
        queue.Take();  // what opening fetched
    }
    // Undoes SetUp backwards, with the server going only after streaming has shut down. A test
    // that closes the archive itself must set the handle to 0, or it would be closed a second time
    // here.
    void TearDown() override {
        if (archive) VFileCloseArchive(archive);
        S::ShutdownStreaming();
        server.reset();
        RoadTest::TearDown();
    }

    // Returns the bytes of the finished archive, read back after the writer has closed it. It uses
    // EXPECT and not ASSERT because a fatal assertion needs a function returning void; SetUp stops
    // on an empty result instead.
    std::string BuildArchive() {
        const std::string path = built.path() + "/built.vlq";
        V::CreateParams params;
        VFileInitCreateParams(&params);
        // Makes the writer keep an MD5 per 4096 bytes. Without it the MD5 counts and offsets
        // expected by the tests would not hold.
        params.chunkSize = kMd5Chunk;
        HVARCHIVE out = 0;
        EXPECT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &out, &params)) << VFileGetLastError();
        uint32_t seed = 50;
        for (const StoredFile& f : kFiles) {
            std::string data = StreamingTest::RandomBytes(f.size, ++seed);
            // Overwrites the bytes at even offsets with letters from 'a' to 'w' and leaves the odd
            // ones random: offset 2 becomes 'c', offset 24 becomes 'b'. The data can thus be
            // compressed, but not down to almost nothing.
            for (size_t i = 0; i < data.size(); i += 2) data[i] = static_cast<char>('a' + i % 23);
            contents[f.name] = data;
            HVFILE file = nullptr;
            EXPECT_TRUE(VFileCreateFile(out, f.name, static_cast<uint32_t>(f.size), f.flags, &file)) << f.name;
            // A file that could not be created has already failed the test, and there is no handle
            // to write to or close.
            if (!file) continue;
            EXPECT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()))) << f.name;
            VFileCloseFile(file);
        }
        EXPECT_TRUE(VFileCloseArchive(out));
        return Testing::TempDir::Read(path);
    }

    // A failed lookup fails the test but still returns a default location, so offsets worked out
    // from it mean nothing in that case.
    S::FileLocation Locate(const char* name) {
        S::FileLocation location;
        EXPECT_TRUE(S::GetFileLocation(archive, name, nullptr, 0, &location)) << name;
        return location;
    }
    // Where the file's stored bytes start within the archive's file. The recorded ranges are
    // counted from there, so file offsets need this added before they are compared.
    static uint64_t Base(const S::FileLocation& l) { return l.headerOffset + l.block.position; }

    // A read hands its bytes over before the storage thread stores them:
    // write what is queued for the archive's file, so that locality is final.
    void StoreQueued() {
        // The reference stays in scope until after the flush, so the entry is held while its
        // queued writes go out. Without an entry for the path there is nothing to flush.
        Valdrex::Storage::StorageEntryRef ref;
        const uint32_t id = Valdrex::Streaming::GetPathId(LocalPath("archive.vlq").c_str());
        if (Valdrex::Storage::StorageEntry* entry = Valdrex::Storage::AcquireStorageEntry(&ref, id, true))
            Valdrex::Storage::FlushStorageEntry(entry);
    }

    std::string Load(const char* name) {
        void* buffer = nullptr;
        uint32_t size = 0;
        // The text returned on failure equals none of the contents written, so a comparison with
        // them fails instead of needing a check of its own.
        if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0)) return "(not loaded)";
        std::string got(static_cast<const char*>(buffer), size);
        VFileUnloadFile(buffer);
        return got;
    }

    std::unique_ptr<ContentServer> server;
    RecordingQueue queue;
    // A folder apart from the served one: the archive reaches the server only through Publish.
    Testing::TempDir built;
    HVARCHIVE archive = 0;
    // The uncompressed bytes by file name, as given to the writer, for comparison with what is
    // read back through streaming.
    std::map<std::string, std::string> contents;
};

TEST_F(LogicalLocality, RangesAreNotLocalUntilTheyAreFetched) {
    const char* big = "data\\big.bin";
    const struct {
        const char* name;
        uint64_t offset, length;
    } cases[] = {
        {"inside one MD5 chunk", 20000, 100},
        {"across an MD5 chunk boundary", 36800, 1000},
        {"the file's tail", 69000, 1000},
        {"the whole file", 0, 70000},
    };
    // The second case starts at 36800 and crosses the chunk boundary at 36864, which is 9 * 4096.
    // The tail crosses one as well: 69632 lies between 69000 and 70000. The first stays within the
    // chunk from 16384 to 20480.
    for (const auto& c : cases) {
        EXPECT_FALSE(S::IsLogicalRangeLocal(archive, big, c.offset, c.length)) << c.name;
        S::StreamingRequestStatus status;
        ASSERT_TRUE(S::MakeLogicalRangeLocal(archive, big, c.offset, c.length, true, &status, nullptr, 0))
            << c.name << ": " << Errors();
        EXPECT_EQ(status.status, 0) << c.name;
        EXPECT_TRUE(S::IsLogicalRangeLocal(archive, big, c.offset, c.length)) << c.name;
        if (c.length < 70000) {
            EXPECT_FALSE(S::IsLogicalRangeLocal(archive, "trail.bin", 0, 10)) << c.name << ": nothing else";
        }
        // The last case covers the ranges of the others, so the file goes back to remote after
        // each one; otherwise a later case could find its bytes local before it asked.
        S::SetArchiveFileRemote(archive, big);
    }
    // A range that starts at or past the end is local, and asks for nothing.
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, big, 70000, 10));
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, big, 1u << 30, 10));
    EXPECT_TRUE(S::MakeLogicalRangeLocal(archive, big, 80000, 10, true, nullptr, nullptr, 0));
    // Nothing was taken since SetUp, so this counts the whole test up to here: three partial cases
    // with one range for MD5s and one for bytes, plus one range for the whole file, makes 7. The
    // call at 80000 must not add an eighth.
    EXPECT_TRUE(queue.Take().size() == 4 * 2 - 1) << "the whole file asks once, every other case twice";
    EXPECT_FALSE(S::IsLogicalRangeLocal(archive, "missing.bin", 0, 10));
    EXPECT_FALSE(S::MakeLogicalRangeLocal(archive, "missing.bin", 0, 10, true, nullptr, nullptr, 0));
}

TEST_F(LogicalLocality, AmountsCountTheBytesAndTheMd5sOfARange) {
    const char* big = "data\\big.bin";
    const struct {
        const char* name;
        uint64_t offset, length, total;
    } cases[] = {
        {"inside one MD5 chunk", 20000, 100, 100 + 16},
        {"across an MD5 chunk boundary", 4000, 200, 200 + 32},
        {"cut at the end", 69000, 5000, 1000 + 32},
        {"the whole file", 0, 70000, 70000 + 16 * 18},
        {"past the end", 70000, 10, 0},
    };
    // The total is the bytes of the range plus 16 for each MD5 chunk it touches. Offset 4000 with
    // 200 bytes crosses 4096 and needs two MD5s, so 232. Offset 69000 with 5000 bytes is cut to
    // the 1000 left and touches two chunks, so 1032. Past the end the call still succeeds, with 0.
    for (const auto& c : cases) {
        uint64_t local = 0, total = 0, named = 0, namedTotal = 0;
        ASSERT_TRUE(S::GetLogicalLocalAmount(archive, big, c.offset, c.length, &local, &total)) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
        EXPECT_EQ(local, 0u) << c.name;
        // A file stored whole: its stored range is its logical one.
        ASSERT_TRUE(S::GetArchiveFileLocalAmounts(archive, big, c.offset, c.length, &named, &namedTotal)) << c.name;
        EXPECT_EQ(namedTotal, c.total) << c.name;
        ASSERT_TRUE(S::MakeLogicalRangeLocal(archive, big, c.offset, c.length, true, nullptr, nullptr, 0)) << c.name;
        // Cleared so that the amounts checked next cannot be left over from the first call.
        local = total = 0;
        ASSERT_TRUE(S::GetLogicalLocalAmount(archive, big, c.offset, c.length, &local, &total)) << c.name;
        EXPECT_EQ(local, c.total) << c.name;
        EXPECT_TRUE(S::IsNamedFileRangeLocal(archive, big, c.offset, c.length)) << c.name;
        S::SetArchiveFileRemote(archive, big);
    }
    // The whole file, named and open: its span, and nothing is local again.
    uint64_t local = 0, total = 0;
    ASSERT_TRUE(S::GetFileLocalAmounts(big, &local, &total));
    EXPECT_EQ(total, 70000u + 16 * 18);
    EXPECT_LT(local, total);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, big, 0, &file), 1);
    uint64_t openLocal = 0, openTotal = 0;
    ASSERT_TRUE(S::GetOpenFileLocalAmounts(file, &openLocal, &openTotal));
    EXPECT_EQ(openTotal, total);
    openLocal = openTotal = 0;
    ASSERT_TRUE(S::GetOpenFileLogicalLocalAmount(file, 20000, 100, &openLocal, &openTotal));
    // 100 bytes within a single MD5 chunk and its one MD5, the same sum as by name.
    EXPECT_EQ(openTotal, 116u);
    VFileCloseFile(file);
    EXPECT_FALSE(S::GetFileLocalAmounts("missing.bin", &local, &total));
}

TEST_F(LogicalLocality, AWholeFileAsksForItsBytesAndEveryMd5InOneRange) {
    const S::FileLocation big = Locate("data\\big.bin");
    // Asserted first because the offsets below are worked out with this chunk size.
    ASSERT_EQ(big.md5ChunkSize, kMd5Chunk);
    const uint64_t n = big.block.storedSize;
    // The division rounds up: (70000 + 4095) / 4096 is 18, so the range is 70000 + 288 = 70288
    // bytes long. The MD5s lie directly behind the stored bytes, which lets a single range cover
    // both.
    const Range whole{Base(big), n + 16 * ((n + kMd5Chunk - 1) / kMd5Chunk)};
    ASSERT_TRUE(S::MakeLogicalRangeLocal(archive, "data\\big.bin", 0, n, true, nullptr, nullptr, 0)) << Errors();
    EXPECT_EQ(queue.Take(), std::vector<Range>{whole});
    // The largest length stands for "to the end" and is cut to the same range. The file is already
    // local here, yet the request is still seen by the queue.
    ASSERT_TRUE(S::MakeArchiveFileRangeLocal(archive, "data\\big.bin", 0, ~0ull, true, nullptr, nullptr, 0));
    EXPECT_EQ(queue.Take(), std::vector<Range>{whole});
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "data\\big.bin"), 1);
    // A part asks for the MD5s of its chunks, behind the stored bytes, then for its bytes.
    ASSERT_TRUE(S::MakeArchiveFileRangeLocal(archive, "data\\big.bin", 5000, 4000, true, nullptr, nullptr, 0));
    // Offsets 5000 to 8999 touch chunks 1 and 2. The MD5 of chunk 1 is 16 bytes into the MD5s,
    // hence n + 16, and two of them take 32 bytes.
    EXPECT_EQ(queue.Take(), (std::vector<Range>{{Base(big) + n + 16, 32}, {Base(big) + 5000, 4000}}));
}

TEST_F(LogicalLocality, AFileMadeRemoteIsFetchedAgainByTheNextRead) {
    const char* small = "data\\small.bin";
    ASSERT_TRUE(S::MakeFileLocalInArchive(small, LocalPath("archive.vlq").c_str(), true, nullptr, nullptr, 0));
    EXPECT_EQ(S::IsArchiveFileLocal(archive, small), 1);
    EXPECT_TRUE(Load(small) == contents[small]);
    // Bytes still waiting to be stored could otherwise be written after the file is made remote
    // and turn it local again.
    StoreQueued();
    // Counted after the first read, so that a higher count later can only come from the second
    // one.
    const size_t served = server->RequestCount("/data/archive.vlq");

    EXPECT_TRUE(S::SetArchiveFileRemote(archive, small));
    EXPECT_EQ(S::IsArchiveFileLocal(archive, small), 0);
    EXPECT_FALSE(S::IsLogicalRangeLocal(archive, small, 0, 3000));
    EXPECT_TRUE(Load(small) == contents[small]) << Errors();
    EXPECT_GT(server->RequestCount("/data/archive.vlq"), served) << "read from the server again";
    StoreQueued();
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, small, 100, 100));

    EXPECT_TRUE(S::SetFileRemote(small));
    EXPECT_EQ(S::IsNamedFileLocal(small), 0);
    EXPECT_FALSE(S::SetFileRemote("missing.bin"));
}

TEST_F(LogicalLocality, AFileIsAskedForByThePathOfItsArchive) {
    const std::string path = LocalPath("archive.vlq");
    const char* lead = "lead.bin";
    // The question and the request differ for an unknown path: asking whether the file is local
    // gives 1, while making it local fails. With the archive found, 0 means not local and -1 that
    // it has no such file.
    EXPECT_EQ(S::IsNamedFileLocalInArchive(lead, (path + ".other").c_str()), 1) << "no archive has that path";
    EXPECT_FALSE(S::MakeFileLocalInArchive(lead, (path + ".other").c_str(), true, nullptr, nullptr, 0));
    EXPECT_EQ(S::IsNamedFileLocalInArchive(lead, path.c_str()), 0);
    EXPECT_EQ(S::IsNamedFileLocalInArchive("missing.bin", path.c_str()), -1);
    Recorder recorder;
    recorder.AddRef();
    EXPECT_TRUE(S::MakeFileLocalInArchive(lead, path.c_str(), false, nullptr, &recorder, 0));
    recorder.Release();
    recorder.Settle();
    EXPECT_EQ(recorder.successes.load(), 1);
    EXPECT_EQ(recorder.failures.load(), 0);
    EXPECT_EQ(S::IsNamedFileLocalInArchive(lead, path.c_str()), 1);
    EXPECT_TRUE(VFileCloseArchive(archive));
    // Keeps TearDown from closing the handle again.
    archive = 0;
    S::ShutdownStreaming();
    // Nothing in this test asked for trail.bin. The answer is 1 because with streaming shut down
    // there is nothing left to wait for.
    EXPECT_EQ(S::IsNamedFileLocalInArchive("trail.bin", path.c_str()), 1) << "streaming is off";
}

TEST_F(LogicalLocality, BlocksAreAskedAboutByIndex) {
    uint32_t block = 0;
    ASSERT_EQ(VFileFindFile(archive, "trail.bin", nullptr, 0, nullptr, &block, nullptr, -1), 1);
    const S::FileLocation trail = Locate("trail.bin");
    const uint64_t span = S::PhysicalLength(trail.block.storedSize, kMd5Chunk);
    EXPECT_EQ(S::IsArchiveBlockLocal(archive, block), 0);
    // A part of the span, cut at its end; one past the end asks for nothing.
    ASSERT_TRUE(S::MakeArchiveBlockRangeLocal(archive, block, span - 10, 1000, true));
    // 1000 bytes were asked for from 10 before the end of the span, so only 10 remain. A start
    // exactly at the end, as in the next call, succeeds without a request.
    EXPECT_EQ(queue.Take(), (std::vector<Range>{{Base(trail) + span - 10, 10}}));
    EXPECT_TRUE(S::MakeArchiveBlockRangeLocal(archive, block, span, 1000, true));
    EXPECT_TRUE(queue.Take().empty());
    EXPECT_EQ(S::IsArchiveBlockLocal(archive, block), 0);
    ASSERT_TRUE(S::MakeArchiveBlockRangeLocal(archive, block, 0, ~0ull, true));
    EXPECT_EQ(queue.Take(), (std::vector<Range>{{Base(trail), span}}));
    EXPECT_EQ(S::IsArchiveBlockLocal(archive, block), 1);
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "trail.bin"), 1);
    EXPECT_EQ(S::IsArchiveBlockLocal(archive, 100000), 1) << "a block past the table holds nothing";
    // As with an unknown path, a handle that names no archive counts as local when asked about but
    // cannot be made local.
    EXPECT_EQ(S::IsArchiveBlockLocal(0x7F00000000000001ull, block), 1) << "no such archive";
    EXPECT_FALSE(S::MakeArchiveBlockRangeLocal(0x7F00000000000001ull, block, 0, 10, true));
}

TEST_F(LogicalLocality, ACompressedFileWithItsSectorTableRemoteCompletesOnceAfterTheTable) {
    const char* packed = "data\\packed.bin";
    const S::FileLocation location = Locate(packed);
    ASSERT_NE(location.block.flags & V::BLOCK_FLAG_COMPRESSION_MASK, 0u);
    ASSERT_EQ(S::IsFileRangeLocal(location.archiveFile, Base(location), 12), 0) << "the sector table is remote";
    EXPECT_FALSE(S::IsLogicalRangeLocal(archive, packed, 50000, 100)) << "its sectors cannot be known yet";
    uint64_t local = 0, total = 0;
    // Which stored sectors hold a logical range is read from the sector table. While that is
    // remote the amounts cannot be worked out, and the call fails instead of giving a guess.
    EXPECT_FALSE(S::GetLogicalLocalAmount(archive, packed, 50000, 100, &local, &total));
    S::StreamingRequestStatus status;
    Recorder recorder;
    recorder.AddRef();
    ASSERT_TRUE(S::MakeLogicalRangeLocal(archive, packed, 50000, 100, false, &status, &recorder, 0)) << Errors();
    recorder.Release();
    recorder.Settle();
    EXPECT_EQ(recorder.successes.load(), 1);
    EXPECT_EQ(recorder.failures.load(), 0);
    const std::vector<Range> asked = queue.Take();
    // The first range is the table's MD5, the second the table itself at the start of the stored
    // bytes; the sectors can only be asked for once it has arrived. The caller still gets a single
    // completion for all these steps.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1].first, Base(location)) << "the sector table first, behind its MD5";
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, packed, 50000, 100));
    local = total = 0;
    ASSERT_TRUE(S::GetLogicalLocalAmount(archive, packed, 50000, 100, &local, &total));
    // The compressed size of the sectors is not fixed by the test, so it checks only that the
    // total is not 0 and that all of it is local.
    EXPECT_GT(total, 0u);
    EXPECT_EQ(local, total);
    // The range reads from what is local now.
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, packed, 0, &file), 1);
    std::string got(100, '\0');
    uint32_t count = 0;
    ASSERT_TRUE(ReadFileAt(file, got.data(), 50000, 100, &count));
    EXPECT_EQ(count, 100u);
    EXPECT_TRUE(got == contents[packed].substr(50000, 100));
    VFileCloseFile(file);
}

TEST_F(LogicalLocality, AnAsynchronousRequestOutlivesTheCallersHandle) {
    const char* late = "data\\late.bin";
    const S::FileLocation location = Locate(late);
    // The test depends on this: with the table already local, the request would have no first step
    // during which the handle can be closed.
    ASSERT_EQ(S::IsFileRangeLocal(location.archiveFile, Base(location), 12), 0) << "the sector table is remote";
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, late, 0, &file), 1);
    Recorder recorder;
    recorder.AddRef();
    ASSERT_TRUE(S::MakeOpenFileLogicalRangeLocal(file, 30000, 100, false, nullptr, &recorder, 0)) << Errors();
    VFileCloseFile(file);  // while the table is still on its way
    recorder.Release();
    recorder.Settle();
    EXPECT_EQ(recorder.successes.load(), 1);
    EXPECT_EQ(recorder.failures.load(), 0);
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, late, 30000, 100));
}

// The caller closes its file and the archive while the sector table is on
// its way: the rest of the road goes by the archive's path, not by handles
// the caller had.
TEST_F(LogicalLocality, AnAsynchronousRequestOutlivesTheCallersArchive) {
    for (const bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by open file");
        const char* late = "data\\late.bin";
        ASSERT_TRUE(archive != 0 || VFileOpenArchive(LocalPath("archive.vlq").c_str(), 0, 0, &archive));
        const S::FileLocation location = Locate(late);
        // The first pass leaves the table local, so the second would not have to wait for it.
        // Making the stored bytes remote gives both passes the same start.
        ASSERT_TRUE(S::SetPathRangeRemote(LocalPath("archive.vlq").c_str(), Base(location), location.block.storedSize));
        // Holds the table request back until Resume(), so that the file and the archive are
        // certainly closed before it is served. Without the pause the order would be left to
        // chance.
        queue.Pause();
        Recorder recorder;
        recorder.AddRef();
        if (byName) {
            // Archive 0 leaves the file to be found by its name among the open archives, so the
            // caller passes no handle at all.
            ASSERT_TRUE(S::MakeLogicalRangeLocal(0, late, 30000, 100, false, nullptr, &recorder, 0)) << Errors();
        } else {
            HVFILE file = nullptr;
            ASSERT_EQ(VFileOpenFile(archive, late, 0, &file), 1);
            ASSERT_TRUE(S::MakeOpenFileLogicalRangeLocal(file, 30000, 100, false, nullptr, &recorder, 0)) << Errors();
            VFileCloseFile(file);
        }
        recorder.Release();
        ASSERT_TRUE(VFileCloseArchive(archive));
        archive = 0;
        queue.Resume();  // the table comes now
        recorder.Settle();
        EXPECT_EQ(recorder.successes.load(), 1);
        EXPECT_EQ(recorder.failures.load(), 0);
        // Opened again because the check below needs a handle, and so that the next pass and
        // TearDown find one.
        ASSERT_TRUE(VFileOpenArchive(LocalPath("archive.vlq").c_str(), 0, 0, &archive));
        EXPECT_TRUE(S::IsLogicalRangeLocal(archive, late, 30000, 100));
    }
}

TEST_F(LogicalLocality, AnOpenCompressedFileIsMadeLocalSynchronously) {
    const char* packed = "data\\packed.bin";
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, packed, 0, &file), 1);
    // Synchronously the sector table is read on demand, then the sectors asked for.
    ASSERT_TRUE(S::MakeOpenFileLogicalRangeLocal(file, 10, 40000, true, nullptr, nullptr, 0)) << Errors();
    uint64_t local = 0, total = 0;
    ASSERT_TRUE(S::GetOpenFileLogicalLocalAmount(file, 10, 40000, &local, &total));
    EXPECT_GT(total, 0u);
    EXPECT_EQ(local, total);
    EXPECT_TRUE(S::IsLogicalRangeLocal(archive, packed, 10, 40000));
    // The stored bytes alone, without their MD5s.
    const S::FileLocation location = Locate(packed);
    // Drops the ranges asked for by the calls above, so the next comparison sees just one request.
    queue.Take();
    EXPECT_TRUE(S::MakeOpenFileRangeLocal(file, 0, ~0ull, true, nullptr, nullptr, 0));
    EXPECT_EQ(queue.Take(), (std::vector<Range>{{Base(location), location.block.storedSize}}));
    EXPECT_TRUE(S::MakeOpenFileRangeLocal(file, location.block.storedSize, 10, true, nullptr, nullptr, 0));
    EXPECT_TRUE(queue.Take().empty()) << "past the stored bytes";
    VFileCloseFile(file);
    EXPECT_TRUE(Load(packed) == contents[packed]);
}

TEST_F(LogicalLocality, ARangePastTheEndSucceedsAndTellsTheCallback) {
    const struct {
        const char* name;
        bool (*call)(HVARCHIVE, S::CompletionCallback*);
    } cases[] = {
        {"logical", [](HVARCHIVE a, S::CompletionCallback* cb) {
             return S::MakeLogicalRangeLocal(a, "data\\big.bin", 70000, 10, false, nullptr, cb, 0);
         }},
        {"stored", [](HVARCHIVE a, S::CompletionCallback* cb) {
             return S::MakeArchiveFileRangeLocal(a, "data\\big.bin", 70000, 10, false, nullptr, cb, 0);
         }},
    };
    // The recorder is checked without Settle(), so the callback has to be told before the call
    // returns, even though the request is asynchronous. 70000 is the file's exact size and so the
    // first offset past its end.
    for (const auto& c : cases) {
        Recorder recorder;
        EXPECT_TRUE(c.call(archive, &recorder)) << c.name;
        EXPECT_EQ(recorder.successes.load(), 1) << c.name;
        EXPECT_EQ(recorder.failures.load(), 0) << c.name;
    }
    EXPECT_TRUE(queue.Take().empty());
    Recorder missing;
    // The call returns false and tells the callback as well. A caller that handles both has to
    // take care not to treat the one failure twice.
    EXPECT_FALSE(S::MakeLogicalRangeLocal(archive, "missing.bin", 0, 10, false, nullptr, &missing, 0));
    EXPECT_EQ(missing.failures.load(), 1) << "told of failure once";
    EXPECT_EQ(missing.successes.load(), 0);
}

TEST_F(LogicalLocality, ASynchronousRequestGivenUpIsAFailure) {
    const std::string path = LocalPath("archive.vlq");
    uint32_t block = 0;
    ASSERT_EQ(VFileFindFile(archive, "trail.bin", nullptr, 0, nullptr, &block, nullptr, -1), 1);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, "trail.bin", 0, &file), 1);
    // The block index and the open file are obtained before this, so that the calls below fail on
    // their own request and not on a lookup or an open.
    S::DisableStreamingDownloads();
    const struct {
        const char* name;
        std::function<bool(S::StreamingRequestStatus*)> call;
    } cases[] = {
        {"logical range",
         [&](S::StreamingRequestStatus* s) { return S::MakeLogicalRangeLocal(archive, "trail.bin", 0, 100, true, s, nullptr, 0); }},
        {"open file logical range",
         [&](S::StreamingRequestStatus* s) { return S::MakeOpenFileLogicalRangeLocal(file, 0, 100, true, s, nullptr, 0); }},
        {"stored range",
         [&](S::StreamingRequestStatus* s) { return S::MakeArchiveFileRangeLocal(archive, "trail.bin", 0, 100, true, s, nullptr, 0); }},
        {"open file range",
         [&](S::StreamingRequestStatus* s) { return S::MakeOpenFileRangeLocal(file, 0, 100, true, s, nullptr, 0); }},
        {"by archive path",
         [&](S::StreamingRequestStatus* s) { return S::MakeFileLocalInArchive("trail.bin", path.c_str(), true, s, nullptr, 0); }},
        {"block", [&](S::StreamingRequestStatus* s) {
             // This call takes no status, so the lambda sets the value the loop expects; for a
             // block only the returned false is tested.
             s->status = 1;
             return S::MakeArchiveBlockRangeLocal(archive, block, 0, 100, true);
         }},
    };
    for (const auto& c : cases) {
        S::StreamingRequestStatus status;
        EXPECT_FALSE(c.call(&status)) << c.name;
        EXPECT_EQ(status.status, 1) << c.name;
    }
    // Turned on again so that the calls after this and TearDown run with downloads in their usual
    // state.
    S::EnableStreamingDownloads();
    VFileCloseFile(file);
    // None of the six failed requests may have left the file marked as local.
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "trail.bin"), 0);
}

}  // namespace
