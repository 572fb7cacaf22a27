// Delta files of a streamed package: whether a delta file is local follows
// its chain of patch bases through the archives below it, and making it
// local fetches each base as well. The deltas are real patches written
// through the archive writer's delta layer, their bases in lower archives
// of the same package.
#include "streaming/bridge/archive_file_locality.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/file_locality.h"
#include "archive/open/archive_open.h"
#include "archive/table/archive_tables.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "core/hash/md5.h"
#include "tests/archive/patch/patch_builder.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace {

namespace S = Valdrex::Streaming;
namespace V = Valdrex::Vellio;
using Standins::ContentServer;
using Testing::Bytes;

// Counts how often it is told, and with what.
class Outer : public S::CompletionCallback {
public:
    void OnComplete() override {
        success.store(Succeeded());
        ++told;
    }
    // Waits (bounded) until it was told.
    bool WaitTold() {
        for (int i = 0; i < 10000 && told.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return told.load() > 0;
    }
    std::atomic<int> told{0};
    std::atomic<bool> success{false};
};

// A version of a file; from an older one, about one byte in nine changed.
Bytes Version(std::size_t n, uint32_t seed, const Bytes* from = nullptr) {
    std::mt19937 random(seed);
    Bytes out = from ? *from : Bytes(n);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!from || random() % 9 == 0) out[i] = static_cast<uint8_t>(random() % 23 + 'a');
    return out;
}

struct Entry {
    const char* name;
    Bytes data;          // a plain file's bytes, or a delta's source
    Bytes target;        // a delta's result; empty for a plain file
    uint32_t flags = 0;  // more block flags of a delta
};

class DeltaChain : public StreamingTest::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        const Bytes v0 = Version(40000, 1), v1 = Version(41000, 2, &v0), v2 = Version(39000, 3, &v1);
        const Bytes p0 = Version(45000, 4), p1 = Version(44000, 5, &p0);
        const Bytes s0 = Version(38000, 6), s1 = Version(38000, 7, &s0);
        const Bytes a0 = Version(37000, 8), a1 = Version(36000, 9, &a0);
        const Bytes o0 = Version(20000, 10), o1 = Version(20000, 11, &o0);
        results = {{"game.dat", v2}, {"packed.dat", p1}, {"sync.dat", s1}, {"async.dat", a1}};
        // The top archive is first in the package, the base archive last.
        Build("top.vlq", {{"game.dat", v1, v2}});
        Build("patch.vlq", {{"game.dat", v0, v1},
                            {"packed.dat", p0, p1, V::BLOCK_FLAG_COMPRESS},
                            {"sync.dat", s0, s1},
                            {"async.dat", a0, a1},
                            {"orphan.dat", o0, o1}});
        Build("zbase.vlq", {{"game.dat", v0, {}}, {"packed.dat", p0, {}}, {"sync.dat", s0, {}}, {"async.dat", a0, {}}});
        manifestName = Standins::WritePackage(files.At("pkg"), content.path(), {server.BaseUrl()});
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifestName).c_str(), base.path().c_str(), nullptr,
                                           nullptr));
        // Opening fetches the header, the tables and "(attributes)" on demand.
        for (auto [name, priority, out] : {std::tuple{"zbase.vlq", 0, &base0}, std::tuple{"patch.vlq", 1, &patch},
                                           std::tuple{"top.vlq", 2, &top}}) {
            ASSERT_TRUE(VFileOpenArchive(LocalPath(name).c_str(), priority, 0, out)) << name << VFileGetLastError();
        }
    }
    void TearDown() override {
        for (HVARCHIVE a : {top, patch, base0})
            if (a) VFileCloseArchive(a);
        S::ShutdownStreaming();
        RoadTest::TearDown();
    }

    // Writes "pkg/<name>" with the archive writer: plain files with their
    // MD5 in the entry, deltas as patches through the delta layer.
    void Build(const std::string& name, const std::vector<Entry>& entries) {
        const std::string path = files.At("pkg/" + name);
        files.MakeDirectory("pkg");
        V::CreateParams params;
        VFileInitCreateParams(&params);
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << VFileGetLastError();
        for (const Entry& e : entries) {
            const bool delta = !e.target.empty();
            const Bytes bytes = delta ? Testing::Ptch("BSDP", Testing::DiffPayload(e.data, e.target, 7), e.data, e.target)
                                      : e.data;
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(archive, e.name, static_cast<uint32_t>(bytes.size()),
                                        delta ? V::BLOCK_FLAG_DELTA | e.flags : 0, &file))
                << e.name;
            // In two writes, as a patch arrives.
            ASSERT_TRUE(VFileWriteFile(file, bytes.data(), 100)) << e.name;
            ASSERT_TRUE(VFileWriteFile(file, bytes.data() + 100, static_cast<uint32_t>(bytes.size() - 100))) << e.name;
            if (!delta) {
                // The writer keeps no file MD5; a base is found by its MD5.
                const auto md5 = Valdrex::Hash::MD5Digest(bytes.data(), bytes.size());
                std::memcpy(file->file->entry.md5, md5.data(), 16);
                V::SetBlockMD5(file->file->archive, file->file->blockIndex, md5.data());
            }
            ASSERT_TRUE(VFileCloseFile(file)) << e.name;
        }
        ASSERT_TRUE(VFileCloseArchive(archive));
    }

    // Fetches only the file's own stored bytes.
    void FetchOwn(HVARCHIVE archive, const char* name) {
        S::FileLocation l;
        ASSERT_TRUE(S::GetFileLocation(archive, name, nullptr, 0, &l)) << name;
        ASSERT_TRUE(S::RequestStreamingData(l.archiveFile, l.headerOffset + l.block.position,
                                            S::PhysicalLength(l.block.storedSize, l.md5ChunkSize), nullptr, 0))
            << name;
    }

    void ExpectPatched(const char* name) {
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(VFileLoadFile(0, name, &buffer, &size, 0, 0)) << name << ": " << VFileGetLastError();
        const Bytes got(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
        VFileUnloadFile(buffer);
        EXPECT_TRUE(got == results[name]) << name << " differs";
    }

    ContentServer server{content.path()};
    HVARCHIVE base0 = 0, patch = 0, top = 0;
    std::map<std::string, Bytes> results;
};

TEST_F(DeltaChain, ADeltaIsLocalOnlyWithEveryBaseAlongItsChain) {
    HVFILE open = nullptr;
    ASSERT_EQ(VFileOpenFile(top, "game.dat", 0, &open), 1);
    // Two levels from the top archive: top -> patch -> base.
    EXPECT_EQ(S::IsArchiveFileLocal(top, "game.dat"), 0);
    FetchOwn(top, "game.dat");
    EXPECT_EQ(S::IsArchiveFileLocal(top, "game.dat"), 0) << "its base is not local";
    EXPECT_TRUE(IsArchiveFileRangeLocal(open, true)) << "its own bytes are";
    EXPECT_FALSE(IsArchiveFileRangeLocal(open, false));
    FetchOwn(patch, "game.dat");
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "game.dat"), 0);
    EXPECT_EQ(S::IsArchiveFileLocal(top, "game.dat"), 0) << "the base of its base is not local";
    FetchOwn(base0, "game.dat");
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "game.dat"), 1);
    EXPECT_EQ(S::IsArchiveFileLocal(top, "game.dat"), 1);
    EXPECT_EQ(S::IsArchiveFileLocal(0, "game.dat"), 1);
    EXPECT_TRUE(IsArchiveFileRangeLocal(open, false));
    VFileCloseFile(open);
    ExpectPatched("game.dat");
}

TEST_F(DeltaChain, ADeltaWhoseBaseIsNowhereCannotBeMadeLocal) {
    FetchOwn(patch, "orphan.dat");
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "orphan.dat"), -1);
    EXPECT_FALSE(S::MakeArchiveFileLocal(patch, "orphan.dat", true, nullptr, nullptr, 0));
    Outer outer;
    outer.AddRef();
    EXPECT_TRUE(S::MakeArchiveFileLocal(patch, "orphan.dat", false, nullptr, &outer, 0)) << "its own span is served";
    outer.Release();
    ASSERT_TRUE(outer.WaitTold());
    EXPECT_FALSE(outer.success.load());
    EXPECT_EQ(outer.told.load(), 1);
}

TEST_F(DeltaChain, ACompressedDeltaFindsItsBase) {
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "packed.dat"), 0);
    ASSERT_TRUE(S::MakeArchiveFileLocal(patch, "packed.dat", true, nullptr, nullptr, 0)) << Errors();
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "packed.dat"), 1);
    EXPECT_EQ(S::IsArchiveFileLocal(base0, "packed.dat"), 1) << "the base came with it";
    ExpectPatched("packed.dat");
}

TEST_F(DeltaChain, MakingADeltaLocalFetchesItsBaseSynchronouslyAndAsynchronously) {
    EXPECT_EQ(S::IsArchiveFileLocal(base0, "sync.dat"), 0);
    S::StreamingRequestStatus status;
    ASSERT_TRUE(S::MakeArchiveFileLocal(patch, "sync.dat", true, &status, nullptr, 0)) << Errors();
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(S::IsArchiveFileLocal(base0, "sync.dat"), 1);
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "sync.dat"), 1);
    ExpectPatched("sync.dat");

    EXPECT_EQ(S::IsArchiveFileLocal(base0, "async.dat"), 0);
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "async.dat"), 0);
    Outer outer;
    outer.AddRef();
    ASSERT_TRUE(S::MakeArchiveFileLocal(patch, "async.dat", false, nullptr, &outer, 5));
    outer.Release();
    ASSERT_TRUE(outer.WaitTold());
    EXPECT_TRUE(outer.success.load());
    EXPECT_EQ(S::IsArchiveFileLocal(base0, "async.dat"), 1) << "told only once the base is local";
    EXPECT_EQ(S::IsArchiveFileLocal(patch, "async.dat"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(outer.told.load(), 1);
    ExpectPatched("async.dat");
}

TEST_F(DeltaChain, ALoopOfBasesEnds) {
    S::FileLocation delta;
    ASSERT_TRUE(S::GetFileLocation(patch, "sync.dat", nullptr, 0, &delta));
    ASSERT_TRUE(S::IsDeltaLocation(&delta));
    // Every base names the delta again.
    std::atomic<int> lookups{0};
    const S::DeltaBaseFinder loop = [&](S::FileLocation* location, const std::string&) {
        ++lookups;
        *location = delta;
        return 1;
    };
    EXPECT_FALSE(S::MakeLocationLocal(delta, true, "sync.dat", nullptr, nullptr, 0, loop));
    EXPECT_EQ(lookups.load(), S::kMaxDeltaChainLevels - 1);
    lookups = 0;
    Outer outer;
    outer.AddRef();
    ASSERT_TRUE(S::MakeLocationLocal(delta, false, "sync.dat", nullptr, &outer, 0, loop));
    outer.Release();
    ASSERT_TRUE(outer.WaitTold());
    EXPECT_FALSE(outer.success.load());
    EXPECT_EQ(outer.told.load(), 1);
    EXPECT_EQ(lookups.load(), S::kMaxDeltaChainLevels - 1);
}

TEST_F(DeltaChain, TheChainOutlivesTheArchiveOfTheBaseItFound) {
    // The base's archive closes between the lookup of the base and its
    // request, as another thread may close it: the chain holds no handle of
    // it, only its path, and ends once either way.
    const S::DeltaBaseFinder closing = [this](S::FileLocation* location, const std::string& name) {
        const int32_t found = S::NextDeltaBase(location, name);
        if (found == 1 && base0 != 0) {
            VFileCloseArchive(base0);
            base0 = 0;
        }
        return found;
    };
    S::FileLocation delta;
    ASSERT_TRUE(S::GetFileLocation(patch, "async.dat", nullptr, 0, &delta));
    Outer outer;
    outer.AddRef();
    ASSERT_TRUE(S::MakeLocationLocal(delta, false, "async.dat", nullptr, &outer, 0, closing));
    outer.Release();
    ASSERT_TRUE(outer.WaitTold());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(outer.told.load(), 1);
    EXPECT_EQ(base0, 0u) << "the base was found and its archive closed";
}

}  // namespace
