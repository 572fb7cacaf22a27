#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/repair/repair_callbacks.h"
#include "archive/create/archive_create.h"
#include "archive/verify/block_validation.h"
#include "archive/write/file_create.h"
#include "core/error/error.h"
#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "core/log/core_log.h"
#include "tests/archive/builder/scripted_locality.h"
#include "tests/archive/open/archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
using ArchiveTest::Layout;

constexpr uint32_t kChunk = 4096;

std::vector<std::string> g_events;
void Detected(const char* text, int64_t position, uint32_t length) {
    g_events.push_back("detected " + std::string(text) + " " + std::to_string(position) + " " + std::to_string(length));
}
void Failed(const char* tag, int64_t position, uint32_t length, const char* reason) {
    g_events.push_back("failed " + std::string(tag) + " " + std::to_string(position) + " " + std::to_string(length) +
                       " " + reason);
}
void Repaired(const char* text, int64_t position, uint32_t length) {
    g_events.push_back("repaired " + std::string(text) + " " + std::to_string(position) + " " + std::to_string(length));
}

std::string ChainText() {
    const Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
    return chain != nullptr ? chain->text : "";
}

// An archive with MD5 chunks holding a whole file of five and a bit chunks
// and a sectored one; `damage` flips a byte inside chunk 2 of the first.
class MD5BlockFixture : public ArchiveTest::ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        ArchiveTest::ArchiveSpec spec;
        spec.version = 3;
        spec.md5ChunkSize = kChunk;
        m_big = ArchiveTest::File("big.bin", 5 * kChunk + 100, Layout::Whole);
        m_built = ArchiveTest::BuildArchive(spec, {m_big, ArchiveTest::File("sect.bin", 20000, Layout::Sectored)});
        m_pristine = m_built.bytes;
        std::vector<uint8_t> damaged = m_pristine;
        damaged[BigAt() + 2 * kChunk + 7] ^= 0x40;
        m_path = Save(damaged);
        m_dir.MakeDirectory("logs/Logs");
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, m_dir.At("logs").c_str());
        g_events.clear();
        VFileSetRepairCallbacks(Detected, Failed, Repaired);
    }
    void TearDown() override {
        VFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        ArchiveFixture::TearDown();
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
    }
    uint64_t BigAt() const { return m_built.headerAt + m_built.files[0].position; }
    std::string RepairLog() {
        Valdrex::Log::CloseAll();
        return Testing::TempDir::Read(m_dir.At("logs/Logs/repair-on-demand.log"));
    }

    ArchiveTest::FileSpec m_big;
    ArchiveTest::BuiltArchive m_built;
    std::vector<uint8_t> m_pristine;
    std::string m_path;
};

TEST_F(MD5BlockFixture, ADamagedChunkAndOnlyItIsFetchedAgain) {
    ArchiveTest::ScriptedLocality locality(m_path, m_pristine);
    HVARCHIVE h = Open(m_path);
    ASSERT_NE(h, 0u);
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(VFileLoadFile(h, "big.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), m_big.data);
    VFileUnloadFile(buffer);
    const uint64_t d = m_big.data.size();
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{BigAt() + 2 * kChunk, kChunk},
                                                             {BigAt() + d + 2 * 16, 16}};
    EXPECT_EQ(locality.marked(), want);
    const std::vector<std::string> events = {"detected MD5block_corrupted 2 4096",
                                             "repaired M-A-" + m_path + ";F-big.bin; 2 4096",
                                             "repaired MD5block_repaired 2 4096"};
    EXPECT_EQ(g_events, events);
    // The other file reads without any repair.
    ASSERT_TRUE(VFileLoadFile(h, "sect.bin", &buffer, &size, 0, 0));
    VFileUnloadFile(buffer);
    EXPECT_EQ(locality.marked().size(), 2u);

    const std::string log = RepairLog();
    const char* order[] = {"Detected corruption in " , "for MD5 block #2, amount = 4096",
                           "Succeeded to mark data (file = ", "offset = 8192, length = 4096) remote",
                           "Succeeded to re-read data (", "Succeeded to mark data (file = ",
                           "Succeeded to re-read MD5 ("};
    std::size_t at = 0;
    for (const char* line : order) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

TEST_F(MD5BlockFixture, WithRepairDisabledTheReadFailsAndNamesTheHandler) {
    ArchiveTest::ScriptedLocality locality(m_path, m_pristine);
    VFileSetRepairDisabled(true);
    HVARCHIVE h = Open(m_path);
    ASSERT_NE(h, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "big.bin", 0, &file), 1);
    std::vector<uint8_t> out(m_big.data.size());
    EXPECT_FALSE(ReadFileAt(file, out.data(), 0, static_cast<uint32_t>(out.size()), nullptr));
    EXPECT_NE(ChainText().find("'HandleMD5BlockError' error handler disabled for '" + m_path + " # big.bin'."),
              std::string::npos)
        << ChainText();
    EXPECT_TRUE(locality.marked().empty());
    // The chunks before the damage still read.
    EXPECT_TRUE(ReadFileAt(file, out.data(), 0, 2 * kChunk, nullptr));
    VFileCloseFile(file);
    EXPECT_EQ(RepairLog(), "");
}

TEST_F(MD5BlockFixture, AChunkThatStaysDamagedIsTriedThreeTimes) {
    ArchiveTest::ScriptedLocality locality(m_path, m_pristine);
    locality.set_refetch(false);
    HVARCHIVE h = Open(m_path);
    ASSERT_NE(h, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "big.bin", 0, &file), 1);
    std::vector<uint8_t> out(100);
    EXPECT_FALSE(ReadFileAt(file, out.data(), 2 * kChunk + 5, 10, nullptr));
    const std::string chain = ChainText();
    for (const char* attempt : {"ValidateBlock fail 2 4096 1 0", "ValidateBlock fail 2 4096 2 0",
                                "ValidateBlock fail 2 4096 3 0", "ValidateRead - InitializeMD5Buffer fail 1 8197"}) {
        EXPECT_NE(chain.find(attempt), std::string::npos) << attempt << "\n" << chain;
    }
    EXPECT_EQ(locality.marked().size(), 6u);  // data and digest, three times
    VFileCloseFile(file);
}

// Asks for the core handle it is given (as the streaming layer does) and
// notes it, so a handle freed meanwhile shows (under ASan at once).
class HandleNotingLocality : public ArchiveTest::ScriptedLocality {
public:
    using ScriptedLocality::ScriptedLocality;
    bool IsStreamed(Valdrex::File::FileHandle* core) override {
        asked.push_back(core);
        descriptors.push_back(core != nullptr ? core->descriptor : -1);
        return ScriptedLocality::IsStreamed(core);
    }
    std::vector<Valdrex::File::FileHandle*> asked;
    std::vector<int> descriptors;
};

// A reopen of the archive's file gives it a new core handle: files open
// at the time reach the file through it, never through the one it freed.
TEST_F(MD5BlockFixture, AFileOpenAcrossAReopenAsksTheArchivesLiveHandle) {
    std::vector<uint8_t> damaged = m_pristine;
    const uint64_t sectAt = m_built.headerAt + m_built.files[1].position;
    damaged[sectAt + 5000] ^= 0x40;
    const std::string path = Save(damaged, "reopened.vlq");
    HandleNotingLocality locality(path, m_pristine);
    locality.set_refetch(false);
    HVARCHIVE h = Open(path);
    ASSERT_NE(h, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "sect.bin", 0, &file), 1);
    VFileReopenArchiveFile(h);
    Valdrex::File::FileHandle* live = GetArchivePtr(h, false)->DataFile()->coreFile;
    locality.asked.clear();
    std::vector<uint8_t> out(20000);
    EXPECT_FALSE(ReadFileAt(file, out.data(), 0, static_cast<uint32_t>(out.size()), nullptr));
    ASSERT_FALSE(locality.asked.empty());
    for (Valdrex::File::FileHandle* asked : locality.asked) {
        EXPECT_EQ(asked, live);
    }
    VFileCloseFile(file);
}

TEST_F(MD5BlockFixture, ARangePastTheValidatedDataIsRefused) {
    HVARCHIVE h = Open(m_path);
    ASSERT_NE(h, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(h, "sect.bin", 0, &file), 1);
    ArchiveFile* v = BlockValidationOf(file->file);
    ASSERT_NE(v, nullptr);
    const int64_t start = static_cast<int64_t>(file->file->entry.position);
    const int64_t d = static_cast<int64_t>(file->file->entry.storedSize);
    std::vector<uint8_t> out(64);
    struct Case {
        int64_t rel;
        uint32_t length;
        bool ok;
    };
    for (const Case c : {Case{d - 20, 20, true}, Case{d - 10, 20, false}, Case{d, 0, true}, Case{d + 1, 1, false},
                         Case{-1, 1, false}}) {
        IORequest r;
        r.code = IO_READ;
        r.offset = start + c.rel;
        r.length = c.length;
        r.buffer = out.data();
        EXPECT_EQ(InvokeIO(v, &r), c.ok) << c.rel << " " << c.length;
    }
    VFileCloseFile(file);
}

// A core file layer that serves the positioned and the sequential form of
// one operation with `handler` and passes everything else down.
Valdrex::File::OperationTable LayerServing(Valdrex::File::Handler handler, uint32_t positioned, uint32_t sequential) {
    Valdrex::File::OperationTable t{};
    t[positioned / 4] = handler;
    t[sequential / 4] = handler;
    return t;
}

// Counts the bytes the core file layer reads, for the test below.
std::atomic<uint64_t> g_readBytes{0};
bool CountRead(Valdrex::File::Layer** self, Valdrex::File::OperationBlock* b) {
    const bool ok = Valdrex::File::DispatchNext(self, b);
    g_readBytes += b->count;
    return ok;
}

// Written in small pieces, a file's chunks are hashed as their bytes come:
// nothing is read back (a chunk read back at every piece made 200,000
// one-byte pieces take minutes), and the digests check on the next read.
class MD5BlockWriting : public ArchiveTest::ArchiveFixture {};

TEST_F(MD5BlockWriting, AFileWrittenInSmallPiecesIsNotReadBackChunkByChunk) {
    using namespace Valdrex::File;
    static const OperationTable counting = LayerServing(&CountRead, FILEOP_READ, FILEOP_READ_SEQUENTIAL);
    const std::string path = m_dir.At("pieces.vlq");
    CreateParams params;
    params.wantV3 = 1;
    params.chunkSize = static_cast<int32_t>(kChunk);
    params.sectorSize = 4096;
    struct Case {
        const char* name;
        uint32_t flags;
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {"whole.bin", 0, 5 * kChunk + 100, 1},
        {"whole-odd.bin", 0, 3 * kChunk + 1, 7},
        {"sectors.bin", BLOCK_FLAG_COMPRESS, 5 * kChunk + 100, 3},
    };
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
    std::vector<std::vector<uint8_t>> contents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contents.push_back(ArchiveTest::Content(c.size, static_cast<uint32_t>(c.size)));
        const std::vector<uint8_t>& data = contents.back();
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, c.name, static_cast<uint32_t>(c.size), c.flags, &file));
        g_readBytes = 0;
        PushLayer(GetStackTop(), &counting);
        bool written = true;
        for (std::size_t at = 0; at < data.size() && written; at += c.piece) {
            written = VFileWriteFile(file, data.data() + at, static_cast<uint32_t>(std::min(c.piece, data.size() - at)));
        }
        PopLayer(GetStackTop(), &counting);
        EXPECT_TRUE(written);
        // A sectored file reads its first chunk back once, for its offset table.
        EXPECT_LE(g_readBytes.load(), uint64_t{kChunk}) << "bytes read back while writing";
        VFileCloseFile(file);
    }
    ASSERT_TRUE(VFileCloseArchive(archive));
    const HVARCHIVE h = Open(path);
    ASSERT_NE(h, 0u) << VFileGetLastError();
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(VFileLoadFile(h, cases[i].name, &buffer, &size, 0, 0));
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size),
                  contents[i]);
        VFileUnloadFile(buffer);
    }
}

// Fails the next write that reaches the core file layer while armed.
std::atomic<bool> g_failNextWrite{false};
bool FailArmedWrite(Valdrex::File::Layer** self, Valdrex::File::OperationBlock* b) {
    if (g_failNextWrite.exchange(false)) {
        return false;
    }
    return Valdrex::File::DispatchNext(self, b);
}

// A write that the layer below refuses changes no digest: the same bytes
// written again at the same place succeed, and once the chunks are full
// each checks against the bytes on disk (before, the failed bytes stayed
// in the running MD5, so the retry either failed its own check or left a
// digest that no read could pass).
TEST_F(MD5BlockWriting, AWriteThatFailsBelowChangesNoDigest) {
    using namespace Valdrex::File;
    static const OperationTable failing =
        LayerServing(&FailArmedWrite, FILEOP_WRITE, FILEOP_WRITE_SEQUENTIAL);
    struct Case {
        const char* name;
        uint64_t at, length;
    };
    const Case cases[] = {
        {"inside.bin", 100, 100},           // within the chunk being written
        {"across.bin", 100, kChunk + 200},  // over a chunk boundary
    };
    const uint64_t size = 3 * kChunk;
    const std::string path = m_dir.At("failing.vlq");
    CreateParams params;
    params.wantV3 = 1;
    params.chunkSize = static_cast<int32_t>(kChunk);
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = ArchiveTest::Content(size, static_cast<uint32_t>(c.length));
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, c.name, static_cast<uint32_t>(size), 0, &file));
        // The writer places the file with its first piece; the rest goes to
        // the validation file straight, as the writer's requests do.
        ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(c.at)));
        ArchiveFile* v = BlockValidationOf(file->file);
        ASSERT_NE(v, nullptr);
        const int64_t start = static_cast<int64_t>(file->file->entry.position);
        const auto request = [&](uint32_t code, uint64_t rel, uint64_t length, void* buffer) {
            IORequest r;
            r.code = code;
            r.offset = start + static_cast<int64_t>(rel);
            r.length = static_cast<uint32_t>(length);
            r.buffer = buffer;
            return InvokeIO(v, &r);
        };
        auto* piece = const_cast<uint8_t*>(data.data() + c.at);
        PushLayer(GetStackTop(), &failing);
        g_failNextWrite = true;
        EXPECT_FALSE(request(IO_WRITE, c.at, c.length, piece)) << "the layer below refused it";
        g_failNextWrite = false;
        PopLayer(GetStackTop(), &failing);
        EXPECT_TRUE(request(IO_WRITE, c.at, c.length, piece)) << "the same piece again";
        const uint64_t rest = c.at + c.length;
        EXPECT_TRUE(request(IO_WRITE, rest, size - rest, const_cast<uint8_t*>(data.data() + rest)));
        std::vector<uint8_t> out(size);
        EXPECT_TRUE(request(IO_READ, 0, size, out.data())) << "every chunk checks";
        EXPECT_TRUE(out == data);
        VFileCloseFile(file);
    }
    VFileDiscardArchive(archive);
}

}  // namespace
