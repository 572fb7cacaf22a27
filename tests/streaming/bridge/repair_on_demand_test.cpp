// Repair on demand end to end: a streamed archive whose local copy was
// damaged after download (a whole file's MD5 block, a compressed sector, the
// hash table) reads correctly again, the damaged ranges being fetched anew
// from the content-server stand-in.
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_open.h"
#include "archive/repair/repair_callbacks.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "core/file/file_api.h"
#include "core/log/core_log.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
namespace V = Valdrex::Vellio;
using Standins::ContentServer;

// The three callbacks append to one list under this lock, and the test copies the list under it
// too, so a report arriving on another thread cannot corrupt it.
std::mutex g_mutex;
std::vector<std::string> g_events;
// Position and length go into the text so that a whole report can be matched. For a bad MD5 chunk
// the position is the chunk's index, not a byte offset.
void Detected(const char* text, int64_t position, uint32_t length) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_events.push_back("detected " + std::string(text) + " " + std::to_string(position) + " " + std::to_string(length));
}
void Failed(const char* tag, int64_t, uint32_t, const char* reason) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_events.push_back("failed " + std::string(tag) + " " + reason);
}
// Position and length are dropped here, since the expected repair texts are told apart by the tag
// and the file name alone.
void Repaired(const char* text, int64_t, uint32_t) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_events.push_back("repaired " + std::string(text));
}

class RepairOnDemand : public StreamingTest::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        V::ResetArchiveSettingsForTesting();
        logs.MakeDirectory("Logs");
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, logs.path().c_str());
        // The list is global and outlives a fixture, so it is emptied before the callbacks that
        // fill it are registered.
        g_events.clear();
        VFileSetRepairCallbacks(Detected, Failed, Repaired);
    }
    // The callbacks go first, so that nothing reported during the shutdown lands in the list. The
    // log directory is unset because the path it was given belongs to a member of this fixture.
    void TearDown() override {
        VFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        S::ShutdownStreaming();
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
        V::ResetArchiveSettingsForTesting();
        RoadTest::TearDown();
    }

    // An archive with 4 KiB MD5 chunks: a whole file and a compressed one.
    std::string MakeArchive() {
        const std::string path = files.At("made.vlq");
        V::CreateParams params;
        VFileInitCreateParams(&params);
        params.wantV3 = 1;
        // The chunk size fixes the indexes expected later: whole.bin with its 40000 bytes has ten
        // chunks, numbered 0 to 9, the last one short.
        params.chunkSize = 4096;
        HVARCHIVE a = 0;
        EXPECT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &a, &params));
        for (const auto& f : contents) {
            HVFILE file = nullptr;
            EXPECT_TRUE(VFileCreateFile(a, f.name.c_str(), static_cast<uint32_t>(f.data.size()), f.flags, &file));
            EXPECT_TRUE(VFileWriteFile(file, f.data.data(), static_cast<uint32_t>(f.data.size())));
            VFileCloseFile(file);
        }
        EXPECT_TRUE(VFileCloseArchive(a));
        return Testing::TempDir::Read(path);
    }
    // A failed load gives a marker text instead of stopping the test, so the caller's comparison
    // fails and names the file. The bytes are copied out before the library's buffer is released.
    std::string Load(HVARCHIVE a, const char* name) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(a, name, &buffer, &size, 0, 0)) {
            return "<failed>";
        }
        std::string out(static_cast<char*>(buffer), size);
        VFileUnloadFile(buffer);
        return out;
    }
    // XOR with a nonzero mask changes the byte whatever it held, so the damage is certain. A
    // failed ASSERT leaves only this function, and the calling test runs on.
    static void Flip(const std::string& path, uint64_t at) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint8_t b = 0;
        ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(at)), 1);
        b ^= 0x21;
        ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }

    struct Content {
        std::string name;
        std::string data;
        uint32_t flags;
    };
    // Flags of 0 keep whole.bin uncompressed, so byte 9000 of the file is also byte 9000 of its
    // stored form. In packed.txt the run of 'p' shrinks to little, but the 80000 random bytes
    // hardly compress, so stored offset 60000 still lies inside the file's data.
    std::vector<Content> contents{{"whole.bin", StreamingTest::RandomBytes(40000, 3), 0},
                                  {"packed.txt", std::string(30000, 'p') + StreamingTest::RandomBytes(80000, 4),
                                   V::BLOCK_FLAG_COMPRESS}};
    Testing::TempDir logs;
};

TEST_F(RepairOnDemand, DamagedBlocksSectorsAndTablesAreFetchedAgain) {
    ContentServer server(content.path());
    const std::string archive = MakeArchive();
    const std::string manifest = Publish("game.vlq", archive, {server.BaseUrl()});
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
        << Errors();
    const std::string local = LocalPath("game.vlq");
    {
        F::FileHandle* handle = nullptr;
        ASSERT_TRUE(F::Open(local.c_str(), F::OPEN_READ, &handle));
        S::StreamingRequestStatus status;
        // The whole archive is made local first, so that later requests for it come from repairs
        // and not from a first download.
        ASSERT_TRUE(S::RequestStreamingData(handle, 0, archive.size(), &status, 0)) << Errors();
        F::Close(handle);
    }
    // Where things lie, from an intact open.
    std::vector<uint64_t> positions;
    uint64_t hashTable = 0;
    {
        HVARCHIVE a = 0;
        ASSERT_TRUE(VFileOpenArchive(local.c_str(), 0, 0, &a));
        for (const Content& c : contents) {
            HVFILE f = nullptr;
            ASSERT_EQ(VFileOpenFile(a, c.name.c_str(), 0, &f), 1);
            positions.push_back(f->file->entry.position);
            VFileCloseFile(f);
            EXPECT_EQ(Load(a, c.name.c_str()), c.data);
        }
        V::VellioArchive* object = V::GetArchivePtr(a, true);
        // The header gives the table's position relative to itself; adding the header's offset
        // turns it into a position in the local file, which is what Flip needs.
        hashTable = V::ReadArchiveHeader(object->header).hashTablePosition + object->headerOffset;
        V::ReleaseArchivePtr(object);
        ASSERT_TRUE(VFileCloseArchive(a));
    }
    // The intact pass must report nothing, so that whatever is in the list at the end stems from
    // the three flips below.
    ASSERT_TRUE(g_events.empty());
    Flip(local, positions[0] + 9000);   // chunk 2 of the whole file
    // Inside a compressed sector, in another streaming chunk than the first
    // damage and its digest (a refetch brings whole streaming chunks).
    Flip(local, positions[1] + 60000);
    // The archive was closed above, so the next open has to read this table from the damaged file.
    Flip(local, hashTable + 3);
    const int requestsBefore = server.RequestCount("/data/game.vlq");

    HVARCHIVE a = 0;
    // The open itself has to succeed with a damaged hash table, so that repair happens inside it;
    // the two damaged files are repaired while they are loaded.
    ASSERT_TRUE(VFileOpenArchive(local.c_str(), 0, 0, &a)) << Errors();
    for (const Content& c : contents) {
        EXPECT_EQ(Load(a, c.name.c_str()), c.data) << c.name;
    }
    ASSERT_TRUE(VFileCloseArchive(a));
    // Three separate places were damaged, so at least three new requests are expected. More are
    // allowed, as a repair may fetch data and digests separately.
    EXPECT_GE(server.RequestCount("/data/game.vlq"), requestsBefore + 3);

    std::vector<std::string> events;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        events = g_events;
    }
    // This matches a whole event, so the numbers in the expected texts count as well.
    auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    EXPECT_TRUE(has("detected MD5block_corrupted 2 4096"));
    // Stored offset 60000 divided by 4096 is 14, the chunk that runs from 57344 up to 61440.
    EXPECT_TRUE(has("detected MD5block_corrupted 14 4096"));
    EXPECT_TRUE(has("repaired MD5block_repaired"));
    EXPECT_TRUE(has("repaired M-A-" + local + ";F-whole.bin;"));
    EXPECT_TRUE(has("repaired M-A-" + local + ";F-packed.txt;"));
    // Only the start is compared, which leaves the position and length of the bad section open.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("detected Section_corrupted", 0) == 0; }));
    // A repair that failed once and then succeeded would still give correct data, so failures are
    // ruled out separately.
    for (const std::string& e : events) {
        EXPECT_EQ(e.rfind("failed", 0), std::string::npos) << e;
    }

    // Closing the logs before the read makes sure that buffered lines are in the file.
    Valdrex::Log::CloseAll();
    const std::string log = Testing::TempDir::Read(logs.At("Logs/repair-on-demand.log"));
    for (const char* line : {"Detected Vellio B/H table error", "Detected bad section", "Repaired bad section",
                             "for MD5 block #2, amount = 4096", "for MD5 block #14, amount = 4096",
                             "Succeeded to mark data", "Succeeded to re-read data", "Succeeded to re-read MD5"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
