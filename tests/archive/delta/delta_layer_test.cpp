/*
 * Builds stacks of archives in which files of higher priority are patches on the version below,
 * and checks what a read through the whole stack returns. Version makes related contents, Patch
 * turns two of them into a stored delta file, and DeltaFixture::Write puts it into an archive that
 * then stays open. Reads go to archive handle 0, so they depend on which archives are open and on
 * their priorities. The patch hook and the archive settings outlive a single test, so the fixture
 * resets them.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/delta/delta_layer.h"
#include "archive/delta/metadata_layer.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_open.h"
#include "archive/patch/apply_patch.h"
#include "archive/table/archive_tables.h"
#include "archive/write/file_create.h"
#include "core/error/error.h"
#include "core/hash/md5.h"
#include "tests/archive/patch/patch_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
using Testing::Bytes;

// Without a source, all n bytes are drawn from the letters 'a' to 'w'. With one, it is cut or
// extended with zero bytes to length n, and about one byte in nine is drawn again, so successive
// versions stay similar and a patch between them has both kept and changed bytes.
Bytes Version(std::size_t n, uint32_t seed, const Bytes* from = nullptr) {
    std::mt19937 rng(seed);
    Bytes out = from != nullptr ? *from : Bytes(n);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (from == nullptr || rng() % 9 == 0) {
            out[i] = static_cast<uint8_t>(rng() % 23 + 'a');
        }
    }
    return out;
}

// The stored form of a delta file: the patch information, then the patch.
Bytes DeltaStored(const Bytes& patch, uint32_t flags = 0x80000000u) {
    // Three 32-bit fields and a 16-byte MD5 of the patch make 3 * 4 + 16 = 28 bytes, which is also
    // the value of the first field. The flags are a parameter so that a test can write a wrong
    // value.
    Bytes out;
    Testing::Put32(out, 28);
    Testing::Put32(out, flags);
    Testing::Put32(out, static_cast<uint32_t>(patch.size()));
    const auto md5 = Valdrex::Hash::MD5Digest(patch.data(), patch.size());
    out.insert(out.end(), md5.begin(), md5.end());
    out.insert(out.end(), patch.begin(), patch.end());
    return out;
}

// The bytes go into the archive exactly as given; for a delta file they already start with the
// patch information.
struct Stored {
    std::string name;
    Bytes bytes;
    bool delta = false;
    Bytes result;  // a delta file's patched form
};

class DeltaFixture : public ::testing::Test {
protected:
    // Settings are reset on both sides, so a test neither inherits changed ones nor leaves them
    // behind.
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override {
        // Archives are closed before the hook and the settings go back to their defaults, so they
        // are still closed under the state the test ran with.
        for (HVARCHIVE h : m_open) {
            VFileCloseArchive(h);
        }
        SetPatchHook(nullptr);
        ResetArchiveSettingsForTesting();
    }

    // Writes an archive through the library; delta files get their flag,
    // patched size and patched MD5 in the block entry.
    void Write(const std::string& name, int32_t priority, const std::vector<Stored>& files,
               uint32_t openFlags = 0) {
        const std::string path = m_dir.At(name);
        HVARCHIVE a = 0;
        CreateParams params;
        VFileInitCreateParams(&params);
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), priority, 0, &a, &params));
        for (const Stored& s : files) {
            HVFILE f = nullptr;
            // Created with flags 0 even for a delta file. The bytes are thus stored as they stand,
            // damaged patch information included, and the file is turned into a delta only
            // afterwards.
            ASSERT_TRUE(VFileCreateFile(a, s.name.c_str(), static_cast<uint32_t>(s.bytes.size()), 0, &f));
            ASSERT_TRUE(VFileWriteFile(f, s.bytes.data(), static_cast<uint32_t>(s.bytes.size())));
            // Has to be read while the handle is open; the index is needed after the close below.
            const uint32_t block = f->file->blockIndex;
            VFileCloseFile(f);
            if (s.delta) {
                // The entry is changed after the file is closed and before the archive is, so that
                // the tables saved with the archive carry the change. The lock lasts to the end of
                // this block and covers both setters.
                ArchiveLock lock(a);
                BlockEntry e = GetBlockEntry(lock.get(), block);
                e.flags |= BLOCK_FLAG_DELTA;
                // The entry reports the size after patching and not the number of bytes stored.
                e.fileSize = s.result.size();
                const auto md5 = Valdrex::Hash::MD5Digest(s.result.data(), s.result.size());
                std::memcpy(e.md5, md5.data(), 16);
                SetBlockEntry(lock.get(), block, e);
                SetBlockMD5(lock.get(), block, md5.data());
            }
        }
        ASSERT_TRUE(VFileCloseArchive(a));
        HVARCHIVE opened = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), priority, openFlags, &opened));
        // Left open on purpose: lookups through handle 0 need all layers of a test at once, and
        // TearDown closes them.
        m_open.push_back(opened);
    }

    // Each patch carries the same name, which is what stacks the layers of a test onto one file.
    static Stored Patch(const Bytes& from, const Bytes& to, uint32_t seed) {
        Stored s;
        s.name = "data\\game.dat";
        s.bytes = DeltaStored(Testing::Ptch("BSDP", Testing::DiffPayload(from, to, seed), from, to));
        s.delta = true;
        s.result = to;
        return s;
    }

    // Handle 0 asks for the file across the open archives. The bytes are copied out so that the
    // library's buffer can be released before returning.
    static bool Load(const char* name, Bytes* out) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(0, name, &buffer, &size, 0, 0)) {
            return false;
        }
        out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
        VFileUnloadFile(buffer);
        return true;
    }

    Testing::TempDir m_dir;
    std::vector<HVARCHIVE> m_open;
};

TEST_F(DeltaFixture, AChainOfThreeLevelsOverABaseInALowerArchiveReadsAsTheLastVersion) {
    // Lengths go up, down and up again (30000, 31000, 29000, 33333), so a result buffer sized
    // after the wrong level would show.
    const Bytes v0 = Version(30000, 1);
    const Bytes v1 = Version(31000, 2, &v0);
    const Bytes v2 = Version(29000, 3, &v1);
    const Bytes v3 = Version(33333, 4, &v2);
    Write("base.vlq", 0, {{"data\\game.dat", v0, false, {}}});
    Write("p1.vlq", 1, {Patch(v0, v1, 11)});
    Write("p2.vlq", 2, {Patch(v1, v2, 12)});
    Write("p3.vlq", 3, {Patch(v2, v3, 13)});

    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(0, "data\\game.dat", 0, &file), 1);
    // Checked before any read: the size has to be that of the last version without the patches
    // being applied by a read first.
    EXPECT_EQ(VFileGetFileSize(file), static_cast<int64_t>(v3.size()));
    // A partial read builds the result once; the whole file follows from it.
    Bytes part(10);
    ASSERT_TRUE(ReadFileAt(file, part.data(), 100, 10, nullptr));
    EXPECT_EQ(part, Bytes(v3.begin() + 100, v3.begin() + 110));
    uint8_t before[16];
    uint8_t after[16];
    ASSERT_TRUE(GetDeltaMD5s(file, before, after));
    EXPECT_EQ(std::memcmp(after, Valdrex::Hash::MD5Digest(v3.data(), v3.size()).data(), 16), 0);
    // The MD5 before patching belongs to v2, the direct predecessor, and not to the base v0 at the
    // bottom of the chain.
    EXPECT_EQ(std::memcmp(before, Valdrex::Hash::MD5Digest(v2.data(), v2.size()).data(), 16), 0);
    VFileCloseFile(file);

    Bytes whole;
    ASSERT_TRUE(Load("data\\game.dat", &whole));
    EXPECT_EQ(Valdrex::Hash::MD5Digest(whole.data(), whole.size()), Valdrex::Hash::MD5Digest(v3.data(), v3.size()));
}

// Counts at namespace scope because the hook is a plain function with no parameter for the test's
// state.
int g_hookCalls = 0;
bool CountingHook(const uint8_t* patch, std::size_t patchLength, uint8_t* output, std::size_t outputLength,
                  const uint8_t* source, std::size_t sourceLength, uint32_t) {
    ++g_hookCalls;
    // Passes the work on to the ordinary patch routine, so the result stays right while the calls
    // are counted.
    return Valdrex::Patch::ApplyPatchBlob(patch, patchLength, output, outputLength, source, sourceLength);
}

TEST_F(DeltaFixture, LevelsGoThroughTheReplaceablePatchHookOldestFirst) {
    const Bytes v0 = Version(5000, 5);
    const Bytes v1 = Version(5000, 6, &v0);
    const Bytes v2 = Version(6000, 7, &v1);
    Write("base.vlq", 0, {{"data\\game.dat", v0, false, {}}});
    Write("p1.vlq", 1, {Patch(v0, v1, 21)});
    Write("p2.vlq", 2, {Patch(v1, v2, 22)});
    // Reset after the archives are written and just before the hook is set, so only calls made by
    // the load below are counted.
    g_hookCalls = 0;
    SetPatchHook(CountingHook);
    Bytes whole;
    ASSERT_TRUE(Load("data\\game.dat", &whole));
    EXPECT_EQ(whole, v2);
    // Two patches over one base make two calls; the base itself needs none. The order shows in the
    // result, since the second patch was made against v1.
    EXPECT_EQ(g_hookCalls, 2);
}

TEST_F(DeltaFixture, ABaseWithAnotherMD5IsRefused) {
    const Bytes v0 = Version(8000, 8);
    // Has the same length as v0, so a comparison of sizes alone could not find the wrong base.
    const Bytes other = Version(8000, 9, &v0);
    const Bytes v1 = Version(8000, 10, &v0);
    Write("base.vlq", 0, {{"data\\game.dat", other, false, {}}});
    Write("p1.vlq", 1, {Patch(v0, v1, 31)});
    HVFILE file = nullptr;
    // Opening still succeeds; the mismatch comes up only when a read has to build the result.
    ASSERT_EQ(VFileOpenFile(0, "data\\game.dat", 0, &file), 1);
    Bytes out(v1.size());
    EXPECT_FALSE(ReadFileAt(file, out.data(), 0, static_cast<uint32_t>(out.size()), nullptr));
    EXPECT_EQ(file->file->patchChainComplete, 0);
    VFileCloseFile(file);
}

TEST_F(DeltaFixture, APatchWrittenThroughTheDeltaLayerReadsAsItsResult) {
    const Bytes v0 = Version(12000, 15);
    const Bytes v1 = Version(13000, 16, &v0);
    const Bytes v2 = Version(12500, 17, &v1);
    Write("base.vlq", 0, {{"data\\game.dat", v0, false, {}}});
    Write("p1.vlq", 1, {Patch(v0, v1, 61)});
    for (int32_t chunk : {0, 4096}) {
        const std::string path = m_dir.At("written" + std::to_string(chunk) + ".vlq");
        CreateParams params;
        VFileInitCreateParams(&params);
        // The loop covers an archive without chunks and one of version 3 with 4096-byte chunks.
        params.wantV3 = chunk > 0 ? 1 : 0;
        params.chunkSize = chunk;
        HVARCHIVE a = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 2, 0, &a, &params));
        const Bytes patch = Testing::Ptch("BSDP", Testing::DiffPayload(v1, v2, 62), v1, v2);
        HVFILE f = nullptr;
        // Unlike in Write, the delta flag is given at creation and the bytes are the bare patch,
        // without the 28 bytes of patch information in front.
        ASSERT_TRUE(VFileCreateFile(a, "data\\game.dat", static_cast<uint32_t>(patch.size()), BLOCK_FLAG_DELTA, &f));
        // Splitting the data after 100 bytes makes sure that a patch may arrive in more than one
        // write.
        ASSERT_TRUE(VFileWriteFile(f, patch.data(), 100));
        ASSERT_TRUE(VFileWriteFile(f, patch.data() + 100, static_cast<uint32_t>(patch.size() - 100)));
        VFileCloseFile(f);
        ASSERT_TRUE(VFileCloseArchive(a));
        HVARCHIVE opened = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 2, 0, &opened));
        Bytes whole;
        // EXPECT and not ASSERT, so that the archive is closed below even if the load fails.
        EXPECT_TRUE(Load("data\\game.dat", &whole)) << chunk;
        EXPECT_EQ(whole, v2) << chunk;
        // Needed before the next round: both archives patch v1 to v2 at the same priority, and a
        // leftover first one would join the chain of the second.
        VFileCloseArchive(opened);
    }
}

TEST_F(DeltaFixture, InARawPatchArchiveADeltaFileReadsAsItsPatchData) {
    const Bytes v0 = Version(6000, 13);
    const Bytes v1 = Version(6000, 14, &v0);
    const Stored patch = Patch(v0, v1, 51);
    // No base archive is written, so the load can succeed only if no patch is applied.
    Write("p1.vlq", 1, {patch}, kRawPatchArchive);
    Bytes raw;
    ASSERT_TRUE(Load("data\\game.dat", &raw));
    // The 28 bytes of patch information are dropped and the patch follows unchanged.
    EXPECT_EQ(raw, Bytes(patch.bytes.begin() + 28, patch.bytes.end()));
}

TEST_F(DeltaFixture, CorruptPatchInformationFailsWith131) {
    const Bytes v0 = Version(4000, 11);
    const Bytes v1 = Version(4000, 12, &v0);
    Stored flags = Patch(v0, v1, 41);
    flags.name = "bad-flags.dat";
    // The patch itself is intact; only the flags field differs from the default that the other
    // tests use.
    flags.bytes = DeltaStored(Testing::Ptch("BSDP", Testing::DiffPayload(v0, v1, 41), v0, v1), 0x40000000u);
    Stored tiny;
    tiny.name = "tiny.dat";
    // Ten bytes are fewer than the 28 that the patch information takes.
    tiny.bytes = Bytes(10, 0);
    tiny.delta = true;
    tiny.result = v1;
    // Both names get a base, so the reads below cannot fail merely because there is nothing to
    // patch.
    Write("base.vlq", 0, {{"bad-flags.dat", v0, false, {}}, {"tiny.dat", v0, false, {}}});
    Write("p1.vlq", 1, {flags, tiny});
    for (const char* name : {"bad-flags.dat", "tiny.dat"}) {
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(0, name, 0, &file), 1) << name;
        Bytes out(16);
        EXPECT_FALSE(ReadFileAt(file, out.data(), 0, 16, nullptr)) << name;
        bool found = false;
        // The whole chain is searched, because the entry with code 131 may lie beneath another
        // error, and this is done before closing the file makes another library call.
        for (const Valdrex::ErrorChain* c = Valdrex::ErrorState::Current().chain; c != nullptr; c = c->next) {
            found = found || (c->code == 131 && c->message.find("meta corrupted") != std::string::npos);
        }
        EXPECT_TRUE(found) << name;
        VFileCloseFile(file);
    }
}

}  // namespace
