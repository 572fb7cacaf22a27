/*
 * Drives the checksum layer over memory files to see which sums it stores on writes and how it
 * verifies signed files on reads. The fixture registers one archive with a single block entry, and
 * each open overwrites that entry, so a test sets size, MD5 and signature flag per file. Reads
 * feed a running hash, and the outcome shows in three places: the result of the read that
 * completes it, the signature flag in the archive's table, and the mismatch hook's globals.
 * Signature checks are a shared setting that a test switches on before opening and the teardown
 * resets.
 */
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/verify/checksum_layer.h"
#include "core/hash/md5.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same bytes on
// every run. The output is taken from bit 16 upwards because the low bits of such a generator
// repeat after very few steps.
std::vector<uint8_t> Bytes(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

std::string g_mismatchName;
std::string g_mismatchReport;
int g_mismatches = 0;
// Copies both texts, so the test can compare them after the hook's arguments are gone. The count
// tells one report from several.
void RecordMismatch(const char* name, const char* report) {
    ++g_mismatches;
    g_mismatchName = name;
    g_mismatchReport = report;
}

// Memory files on the checksum stack that belong to a registered archive
// object with one block entry.
class ChecksumFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_archive = NewArchiveObject(0);
        m_archive->name = "sums.vlq";
        m_archive->blockTable.resize(1);
        m_handle = RegisterArchive(m_archive);
        ASSERT_NE(m_handle, 0u);
        g_mismatches = 0;
        g_mismatchReport.clear();
        VFileSetMD5MismatchHook(RecordMismatch);
    }
    // Order matters here: file handles go before the archive they belong to, and the memory
    // buffers go last because the files were opened over them. The hook and the settings are
    // global and would otherwise reach into the next test.
    void TearDown() override {
        for (HVFILE f : m_open) {
            FreeFileHandle(f);
        }
        VFileSetMD5MismatchHook(nullptr);
        ResetArchiveSettingsForTesting();
        EXPECT_TRUE(VFileCloseArchive(m_handle));
        for (MemoryBuffer* m : m_buffers) {
            std::free(m->data);
            delete m;
        }
    }

    // A file over `content` whose entry says `size` bytes and `md5`.
    HVFILE Open(const std::vector<uint8_t>& content, uint64_t size, const uint8_t* md5, bool signature,
                uint32_t openFlags = 0) {
        auto* memory = new MemoryBuffer;
        memory->size = static_cast<uint32_t>(content.size());
        // The extra byte keeps the allocation from being of size zero for empty content, where
        // malloc may return null.
        memory->data = static_cast<uint8_t*>(std::malloc(content.size() + 1));
        if (!content.empty()) {
            std::memcpy(memory->data, content.data(), content.size());
        }
        // Listed before the open is tried, so the teardown frees the buffer even when the open
        // fails.
        m_buffers.push_back(memory);
        BlockEntry entry;
        entry.fileSize = size;
        entry.signatureFlag = signature ? 1 : 0;
        if (md5 != nullptr) {
            std::memcpy(entry.md5, md5, 16);
        }
        // The table and the file each start from the same entry, with the signature flag set
        // afresh. A flag found cleared later was therefore cleared through this file.
        m_archive->blockTable[0] = entry;
        ArchiveFile* file = CreateArchiveFile("Data\\Signed.bin", m_archive, &entry, openFlags);
        file->stack = GetIOStack(IO_STACK_MEMORY | IO_STACK_CHECKSUM);
        IORequest r;
        r.code = IO_OPEN;
        r.memory = memory;
        r.blockEntry = &entry;
        r.openFlags = openFlags;
        if (!InvokeIO(file, &r)) {
            DestroyUnopenedArchiveFile(file);
            return nullptr;
        }
        HVFILE h = MakeFileHandle(file);
        m_open.push_back(h);
        return h;
    }

    // Takes the handle off the list before freeing it, or the teardown would free it a second
    // time.
    void Close(HVFILE h) {
        for (auto it = m_open.begin(); it != m_open.end(); ++it) {
            if (*it == h) {
                m_open.erase(it);
                break;
            }
        }
        FreeFileHandle(h);
    }

    static bool Io(HVFILE h, uint32_t code, int64_t offset, void* buffer, uint32_t length) {
        IORequest r;
        r.code = code;
        r.offset = offset;
        r.buffer = buffer;
        r.length = length;
        return InvokeIO(h->file, &r);
    }

    // Reads the file in pieces of `piece` bytes; the index of the first read that failed, or -1.
    static int ReadInPieces(HVFILE h, std::size_t size, uint32_t piece) {
        std::vector<uint8_t> buffer(piece);
        int index = 0;
        for (std::size_t at = 0; at < size; at += piece, ++index) {
            // The last piece is cut to what is left. For 40000 bytes in pieces of 4096, nine full
            // ones cover 36864 and the tenth, index 9, reads 3136.
            const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(piece, size - at));
            if (!Io(h, IO_READ, static_cast<int64_t>(at), buffer.data(), n)) {
                return index;
            }
        }
        return -1;
    }

    static void SignatureChecks(bool on) {
        // The settings are shared, so they are changed under their mutex.
        std::lock_guard<Valdrex::Lock::RMutex> lock(GetSettingsMutex());
        GetArchiveSettings().checksumVerify = on ? 1 : 0;
    }

    VellioArchive* m_archive = nullptr;
    HVARCHIVE m_handle = 0;
    std::vector<HVFILE> m_open;
    std::vector<MemoryBuffer*> m_buffers;
};

TEST_F(ChecksumFixture, StoresTheSumsOfWrittenBytesAsZlibAndTheCoreComputeThem) {
    const std::vector<uint8_t> data = Bytes(70000, 3);
    const uint32_t zlibCrc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    const Valdrex::Hash::MD5Value coreMd5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    struct Case {
        int32_t flags;
        bool crc;
        bool md5;
    };
    // The cases pin the flag bits: 1 asks for the CRC, 4 for the MD5, 5 for both and 0 for
    // neither.
    for (const Case c : {Case{5, true, true}, Case{1, true, false}, Case{4, false, true}, Case{0, false, false}}) {
        m_archive->checksumFlags = c.flags;
        HVFILE h = Open({}, data.size(), nullptr, false, FILE_OPEN_WRITE);
        ASSERT_NE(h, nullptr);
        // Uneven pieces, one of them repeated (a rewrite adds nothing).
        const uint32_t pieces[] = {1, 4095, 30000, 13, 35891};
        std::size_t at = 0;
        for (uint32_t n : pieces) {
            ASSERT_TRUE(Io(h, IO_WRITE, static_cast<int64_t>(at), const_cast<uint8_t*>(data.data() + at), n));
            // At offset 1 the 4095-byte piece goes in twice. If the layer hashed it twice, neither
            // sum could match one taken over the 70000 bytes once.
            if (at == 1) {
                ASSERT_TRUE(Io(h, IO_WRITE, 1, const_cast<uint8_t*>(data.data() + 1), n));
            }
            at += n;
        }
        ASSERT_EQ(at, data.size());
        const BlockEntry& stored = m_archive->blockTable[0];
        EXPECT_EQ(stored.crc32, c.crc ? zlibCrc : 0u) << c.flags;
        // Compares two booleans, so with the MD5 switched off the stored value must differ from
        // the real one.
        EXPECT_EQ(std::memcmp(stored.md5, coreMd5.data(), 16) == 0, c.md5) << c.flags;
        // The open file keeps its own copy of the entry, which has to follow the table.
        EXPECT_EQ(h->file->entry.crc32, stored.crc32);
        Close(h);
    }
}

TEST_F(ChecksumFixture, ASignedFileIsVerifiedOnceWhenItsLastPieceArrives) {
    SignatureChecks(true);
    const std::vector<uint8_t> data = Bytes(40000, 5);
    const Valdrex::Hash::MD5Value md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    HVFILE h = Open(data, data.size(), md5.data(), true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadInPieces(h, data.size(), 4096), -1);
    // A cleared flag marks the file as verified, in the table and in the open file's copy alike.
    EXPECT_EQ(m_archive->blockTable[0].signatureFlag, 0);
    EXPECT_EQ(h->file->entry.signatureFlag, 0);
    EXPECT_EQ(ReadInPieces(h, data.size(), 4096), -1);  // not verified again
    EXPECT_EQ(g_mismatches, 0);
}

TEST_F(ChecksumFixture, AMismatchFailsTheLastPieceReportsAndKeepsTheSignatureFlag) {
    SignatureChecks(true);
    const std::vector<uint8_t> data = Bytes(40000, 6);
    uint8_t wrong[16];
    std::memset(wrong, 0x5A, sizeof wrong);
    HVFILE h = Open(data, data.size(), wrong, true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadInPieces(h, data.size(), 4096), 9);  // the tenth and last piece
    EXPECT_EQ(g_mismatches, 1);
    EXPECT_EQ(g_mismatchName, "Data\\Signed.bin");
    const Valdrex::Hash::MD5Value md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in hex[32], hence 33 characters.
        std::snprintf(hex + 2 * i, 3, "%02X", md5[i]);
    }
    // The report carries the MD5 of the bytes actually read, not the expected one that was wrong.
    EXPECT_EQ(g_mismatchReport, std::string(hex) + " 40000 0\nsums.vlq\n");
    // A mismatch never counts as verified.
    EXPECT_EQ(m_archive->blockTable[0].signatureFlag, 1);
    EXPECT_EQ(h->file->entry.signatureFlag, 1);
}

TEST_F(ChecksumFixture, AWholeReadThatMismatchesStartsAfreshWithoutReport) {
    SignatureChecks(true);
    std::vector<uint8_t> data = Bytes(5000, 7);
    const Valdrex::Hash::MD5Value md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    // Flipped after the MD5 was taken, so the sum belongs to the good bytes and the file holds a
    // bad one.
    data[100] ^= 1;
    HVFILE h = Open(data, data.size(), md5.data(), true);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buffer(data.size());
    // One read covers the whole file, so unlike a read in pieces its mismatch fails the call
    // without reaching the hook.
    EXPECT_FALSE(Io(h, IO_READ, 0, buffer.data(), 5000));
    EXPECT_EQ(g_mismatches, 0);
    // Repaired bytes verify on the next read.
    m_buffers.back()->data[100] ^= 1;
    // Open copied the data, so the repair above is made in the file's own buffer, where flipping
    // the same bit again restores the byte. The read passes only if the failed hash was dropped
    // and begun anew.
    EXPECT_TRUE(Io(h, IO_READ, 0, buffer.data(), 5000));
    EXPECT_EQ(m_archive->blockTable[0].signatureFlag, 0);
}

TEST_F(ChecksumFixture, ARegisteredSignatureReplacesTheEntryMD5) {
    SignatureChecks(true);
    const std::vector<uint8_t> data = Bytes(3000, 8);
    const Valdrex::Hash::MD5Value md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    uint8_t stale[16] = {};
    // Registered in lower case, yet it has to be found for a file opened as "Data\\Signed.bin".
    m_archive->fileSignatures.Set("data\\signed.bin", md5);
    HVFILE good = Open(data, data.size(), stale, true);
    ASSERT_NE(good, nullptr);
    // The entry's own MD5 does not fit the data, so success shows that the registered value was
    // used.
    EXPECT_EQ(ReadInPieces(good, data.size(), 1000), -1);
    Close(good);

    uint8_t other[16];
    std::memset(other, 1, sizeof other);
    FileSignatureMap::Value otherValue;
    std::memcpy(otherValue.data(), other, 16);
    m_archive->fileSignatures.Set("data\\signed.bin", otherValue);
    HVFILE bad = Open(data, data.size(), md5.data(), true);
    ASSERT_NE(bad, nullptr);
    // Now the other way round: the entry is right and the registered value wrong. The hash
    // completes with the third piece of 1000 bytes, index 2.
    EXPECT_EQ(ReadInPieces(bad, data.size(), 1000), 2);
    EXPECT_EQ(g_mismatches, 1);
}

TEST_F(ChecksumFixture, SmallGapsAreCaughtUpLongOnesLeaveTheHashOpen) {
    SignatureChecks(true);
    const std::vector<uint8_t> data = Bytes(10000, 9);
    // A wrong MD5 makes a completed hash visible as a failed read, so a read that succeeds up to
    // the end proves that the hash was left open.
    uint8_t wrong[16];
    std::memset(wrong, 0x11, sizeof wrong);
    std::vector<uint8_t> buffer(10000);
    // A gap of 1000 bytes is read from below and hashed: the hash finishes (and mismatches).
    HVFILE caught = Open(data, data.size(), wrong, true);
    ASSERT_TRUE(Io(caught, IO_READ, 0, buffer.data(), 2000));
    EXPECT_FALSE(Io(caught, IO_READ, 3000, buffer.data(), 7000));
    EXPECT_EQ(g_mismatches, 1);
    Close(caught);
    // 2048 bytes skipped in a 10,000-byte file: more than 1024 and than a tenth; never finishes.
    HVFILE open = Open(data, data.size(), wrong, true);
    ASSERT_TRUE(Io(open, IO_READ, 0, buffer.data(), 2000));
    EXPECT_TRUE(Io(open, IO_READ, 4048, buffer.data(), 5952));
    // Still the one report from the first file; the count is not reset between the two.
    EXPECT_EQ(g_mismatches, 1);
}

TEST_F(ChecksumFixture, AnInterruptedVerifyResumesAtTheNextOpen) {
    SignatureChecks(true);
    const std::vector<uint8_t> data = Bytes(20000, 10);
    const Valdrex::Hash::MD5Value md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
    std::vector<uint8_t> buffer(20000);
    HVFILE first = Open(data, data.size(), md5.data(), true);
    ASSERT_TRUE(Io(first, IO_READ, 0, buffer.data(), 10000));
    Close(first);
    // Closing halfway parks the state of the running hash with the archive, and the next open of
    // the file takes it out again.
    EXPECT_EQ(m_archive->checksumProgress.size(), 1u);
    // The second half alone completes the hash.
    HVFILE second = Open(data, data.size(), md5.data(), true);
    EXPECT_TRUE(m_archive->checksumProgress.empty());
    // Without the resumed state this read would begin with a gap of 10000 bytes, too long to catch
    // up, and the signature flag would stay set.
    EXPECT_TRUE(Io(second, IO_READ, 10000, buffer.data(), 10000));
    EXPECT_EQ(m_archive->blockTable[0].signatureFlag, 0);
    EXPECT_EQ(g_mismatches, 0);
}

}  // namespace
