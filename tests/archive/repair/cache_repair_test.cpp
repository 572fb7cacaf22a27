/*
 * Damages files inside an archive on disk, reads them through the archive API, and checks what the
 * caller gets, which repair events fire and what the repair log says. The fixture builds two
 * archives from the same list of files; a test damages one while it is closed, then opens both at
 * different priorities, with or without the cache flag. Repair results arrive through plain
 * callback functions that append to a global list, so the fixture empties that list and installs
 * the callbacks before each test and removes them afterwards.
 */
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_open.h"
#include "archive/repair/repair_callbacks.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/write/file_create.h"
#include "core/log/core_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
using Bytes = std::vector<uint8_t>;

// The same length and seed give the same bytes, so archives built from one list match exactly;
// another seed gives other content of equal length. Values stay within 0 to 199.
Bytes Content(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng() % 200);
    }
    return out;
}

// Global because the callbacks are plain functions with no pointer to the fixture. Tests compare
// whole strings, so the prefixes and spaces added here are part of what they expect.
std::vector<std::string> g_events;
void Failed(const char* tag, int64_t, uint32_t, const char* reason) {
    g_events.push_back(std::string("failed ") + tag + " " + reason);
}
void Repaired(const char* text, int64_t, uint32_t) { g_events.push_back(std::string("repaired ") + text); }

// Two archives with MD5 chunks hold the same files; the first, a writable
// cache, has a damaged byte in each. Nothing is streamed.
class CacheRepair : public ::testing::Test {
protected:
    void SetUp() override {
        ResetArchiveSettingsForTesting();
        // Must be filled before the Create calls, which write whatever this list holds at that
        // moment.
        m_files = {{"art\\tree.bin", Content(20000, 1)}, {"sound\\wind.wav", Content(9000, 2)}};
        Create("shipped.vlq");
        Create("cache.vlq");
        m_dir.MakeDirectory("logs/Logs");
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, m_dir.At("logs").c_str());
        g_events.clear();
        VFileSetRepairCallbacks(nullptr, Failed, Repaired);
    }
    void TearDown() override {
        // Closed here, while the temporary directory still exists: it is a member and goes only
        // when the fixture is destroyed.
        for (HVARCHIVE h : m_open) {
            VFileCloseArchive(h);
        }
        VFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
        ResetArchiveSettingsForTesting();
    }
    void Create(const std::string& name) {
        CreateParams params;
        VFileInitCreateParams(&params);
        params.wantV3 = 1;
        // Small chunks spread each file over several: 20000 bytes take four full chunks and 3616
        // bytes more, 9000 bytes take two and 808 more.
        params.chunkSize = 4096;
        HVARCHIVE a = 0;
        ASSERT_TRUE(VFileCreateArchive(m_dir.At(name).c_str(), 0, 0, &a, &params));
        for (const auto& f : m_files) {
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(a, f.first.c_str(), static_cast<uint32_t>(f.second.size()), 0, &file));
            ASSERT_TRUE(VFileWriteFile(file, f.second.data(), static_cast<uint32_t>(f.second.size())));
            VFileCloseFile(file);
        }
        ASSERT_TRUE(VFileCloseArchive(a));
    }
    // Flips a byte in the middle of each file of the archive on disk.
    void Damage(const std::string& name) {
        HVARCHIVE a = 0;
        ASSERT_TRUE(VFileOpenArchive(m_dir.At(name).c_str(), 0, 0, &a));
        std::vector<uint64_t> at;
        for (const auto& f : m_files) {
            HVFILE file = nullptr;
            ASSERT_EQ(VFileOpenFile(a, f.first.c_str(), 0, &file), 1);
            // The entry's position counts from the archive header, so the header's offset is added
            // to get a place in the disk file. Half the size then picks the byte: 10000 in the
            // first file, 4500 in the second, each beyond the first 4096-byte chunk.
            at.push_back(file->file->entry.position + a_headerOffset(a) + f.second.size() / 2);
            VFileCloseFile(file);
        }
        // The archive is closed before its bytes are changed directly on disk, which is why the
        // positions are gathered first.
        ASSERT_TRUE(VFileCloseArchive(a));
        const int fd = ::open(m_dir.At(name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (uint64_t p : at) {
            uint8_t b = 0;
            ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(p)), 1);
            // XOR with a nonzero value changes the byte whatever it was, so the damage is certain.
            b ^= 0x5A;
            ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(p)), 1);
        }
        ::close(fd);
    }
    // The archive pointer is held only long enough to copy the offset, then released.
    static uint64_t a_headerOffset(HVARCHIVE h) {
        VellioArchive* a = GetArchivePtr(h, true);
        const uint64_t at = a != nullptr ? a->headerOffset : 0;
        ReleaseArchivePtr(a);
        return at;
    }
    HVARCHIVE Open(const std::string& name, int32_t priority, uint32_t flags) {
        HVARCHIVE h = 0;
        // Only archives that did open are kept for TearDown to close.
        if (VFileOpenArchive(m_dir.At(name).c_str(), priority, flags, &h)) {
            m_open.push_back(h);
        }
        return h;
    }
    std::string RepairLog() {
        // The logs are closed first so that what was written so far is in the file when it is
        // read.
        Valdrex::Log::CloseAll();
        return Testing::TempDir::Read(m_dir.At("logs/Logs/repair-on-demand.log"));
    }

    Testing::TempDir m_dir;
    std::vector<std::pair<std::string, Bytes>> m_files;
    std::vector<HVARCHIVE> m_open;
};

TEST_F(CacheRepair, ACacheArchivePurgesItsDamagedFileAndTheReadFallsThrough) {
    Damage("cache.vlq");
    ASSERT_NE(Open("shipped.vlq", 1, 0), 0u);
    const HVARCHIVE cache = Open("cache.vlq", 2, ARCHIVE_OPEN_WRITE | ARCHIVE_CACHE);
    ASSERT_NE(cache, 0u);
    void* buffer = nullptr;
    uint32_t size = 0;
    // Handle 0 names no archive, so the search covers both. The damaged cache has the higher
    // priority, 2 against 1, yet the caller must receive the intact bytes.
    ASSERT_TRUE(VFileLoadFile(0, "art\\tree.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), m_files[0].second);
    VFileUnloadFile(buffer);
    // Gone from the cache: the next lookup finds the shipped copy.
    HVFILE again = nullptr;
    EXPECT_EQ(VFileOpenFile(cache, "art\\tree.bin", 0, &again), 0);
    EXPECT_NE(std::find(g_events.begin(), g_events.end(),
                        "repaired A-" + m_dir.At("cache.vlq") + ";F-art\\tree.bin;"),
              g_events.end());
    EXPECT_NE(RepairLog().find("Successfully reloaded art\\tree.bin"), std::string::npos);
}

TEST_F(CacheRepair, ADamagedWavIsDeletedAndNotReloaded) {
    Damage("cache.vlq");
    ASSERT_NE(Open("shipped.vlq", 1, 0), 0u);
    const HVARCHIVE cache = Open("cache.vlq", 2, ARCHIVE_OPEN_WRITE | ARCHIVE_CACHE);
    ASSERT_NE(cache, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(cache, "sound\\wind.wav", 0, &file), 1);
    Bytes out(9000);
    // The read covers all 9000 bytes and so meets the damaged one at 4500. It fails even though
    // the other archive holds a good copy.
    EXPECT_FALSE(ReadFileAt(file, out.data(), 0, 9000, nullptr));
    VFileCloseFile(file);
    EXPECT_NE(RepairLog().find("Deleted and skipped reloading cached WAV file sound\\wind.wav"), std::string::npos);
}

TEST(CacheRepairNames, WavFilesAreNamesLongerThanThreeEndingDotWav) {
    const struct {
        const char* name;
        bool wav;
    } cases[] = {
        {"sound\\wind.wav", true}, {"a.WAV", true},  {".wav", true},    {".Wav", true},
        {"wav", false},             {"", false},      {"a.wave", false}, {"wind.wav.bin", false},
    };
    // Case does not matter, and ".wav" alone passes because it has four characters. The ending
    // must be the last thing in the name, so "wind.wav.bin" fails.
    for (const auto& c : cases) EXPECT_EQ(IsWavName(c.name), c.wav) << '"' << c.name << '"';
}

TEST_F(CacheRepair, AnArchiveThatIsNoCacheKeepsItsFiles) {
    Damage("cache.vlq");
    ASSERT_NE(Open("shipped.vlq", 1, 0), 0u);
    const HVARCHIVE plain = Open("cache.vlq", 2, ARCHIVE_OPEN_WRITE);
    ASSERT_NE(plain, 0u);
    void* buffer = nullptr;
    uint32_t size = 0;
    // Same damage and priorities as in the cache test, but without ARCHIVE_CACHE the load fails
    // instead of falling through to the intact copy. The entry can still be opened afterwards.
    EXPECT_FALSE(VFileLoadFile(0, "art\\tree.bin", &buffer, &size, 0, 0));
    HVFILE still = nullptr;
    EXPECT_EQ(VFileOpenFile(plain, "art\\tree.bin", 0, &still), 1);
    VFileCloseFile(still);
}

TEST_F(CacheRepair, AReplacementOfAnotherVersionIsNotSpliced) {
    // The list changes after SetUp built the cache, so only the rebuilt archive gets the new
    // bytes. The length stays 20000, which keeps the offset computed by Damage right for the
    // cache.
    m_files[0].second = Content(20000, 99);  // the shipped archive holds another version
    ::unlink(m_dir.At("shipped.vlq").c_str());
    Create("shipped.vlq");
    Damage("cache.vlq");
    ASSERT_NE(Open("shipped.vlq", 1, 0), 0u);
    const HVARCHIVE cache = Open("cache.vlq", 2, ARCHIVE_OPEN_WRITE | ARCHIVE_CACHE);
    ASSERT_NE(cache, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(cache, "art\\tree.bin", 0, &file), 1);
    Bytes out(20000);
    EXPECT_FALSE(ReadFileAt(file, out.data(), 0, 20000, nullptr));
    VFileCloseFile(file);
    // The failure callback joins tag and reason with a space, hence the gap after the last
    // semicolon.
    EXPECT_NE(std::find(g_events.begin(), g_events.end(),
                        "failed A-" + m_dir.At("cache.vlq") + ";F-art\\tree.bin; open_file_error"),
              g_events.end());
}

}  // namespace
