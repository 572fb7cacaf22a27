/*
 * Loads an archive's lookup tables, either the HET/BET pair or the classic hash and block tables,
 * and records the outcome so that it is not worked out twice. InitializeTables makes the choice
 * under the archive's lock. Each stored table is checked against the size of the data file, read,
 * compared with its MD5 where the archive has chunk digests, and then parsed; the tables that are
 * enciphered or compressed are decoded in between. A failed digest may lead to a fresh fetch of
 * the section. If the extended pair does not load, the classic tables are tried, and if those fail
 * the archive is left with empty tables and marked as failed.
 */
#include "archive/table/table_loader.h"

#include "archive/compress/vcomp.h"
#include "archive/crypt/cipher_constants.h"
#include "archive/crypt/table_cipher.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/file_locality.h"
#include "archive/io/file_repair.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/io/io_layer.h"
#include "archive/io/range_locality.h"
#include "archive/open/archive_header.h"
#include "archive/special/attributes.h"
#include "archive/special/listfile.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/le_bytes.h"
#include "archive/table/write_table_check.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Valdrex {
namespace Vellio {

namespace {

// A compressed table may decode to at most this many bytes per stored byte
// (plus a little): zlib, which the writer uses, reaches at most 1032 to 1,
// which a grown, mostly empty hash table (all 0xFF bytes) comes near; far
// below what would let a few stored bytes ask for gigabytes.
constexpr uint64_t kMaxTableExpansion = 1100;
constexpr uint64_t kTableExpansionSlack = 65536;

// 100 stored bytes may decode to at most 1100 * 100 + 65536 = 175536 bytes. Callers have limited
// `stored` to 32 bits through SectionPresent, so the product cannot overflow.
bool ExpansionAllowed(uint64_t stored, uint64_t decoded) {
    return decoded <= 0xFFFFFFFFull && decoded <= kMaxTableExpansion * stored + kTableExpansionSlack;
}

bool ReadArchiveBytes(VellioArchive* archive, uint8_t* buffer, uint64_t position, uint32_t length) {
    // Positions come as unsigned 64-bit values but the read takes a signed one; without this test
    // a huge position would turn negative.
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    return ReadRegionExact(nullptr, archive->file, buffer, static_cast<int64_t>(position), length);
}

// The stored bytes must lie inside the data file before any buffer is made.
bool SectionPresent(VellioArchive* archive, uint64_t position, uint64_t length) {
    const int64_t size = ArchiveDataSize(archive);
    // Compares the length with what is left after the position, since position + length could wrap
    // around. In a file of 1000 bytes, position 900 allows a length of 100 but not 101. An unknown
    // size (-1) fails.
    return size >= 0 && position <= static_cast<uint64_t>(size) && length <= static_cast<uint64_t>(size) - position &&
           length <= 0xFFFFFFFFull;
}

// Fills `actual` on a mismatch too, so that the caller can log the digest it got.
bool MD5Equal(const uint8_t* data, uint32_t length, const uint8_t* expected, uint8_t* actual) {
    Hash::MD5(actual, data, length);
    return std::memcmp(actual, expected, 16) == 0;
}

// `what` names the table: "Unable to read <what>: "name"".
void Fail(const char* what, const VellioArchive* archive) {
    std::fprintf(stderr, "Unable to read %s: \"%s\"\n", what, archive->name.c_str());
    std::fflush(stderr);
}

}  // namespace

// Returns -1 when there is no data file or the size request fails; the request hands the size back
// in its offset field.
int64_t ArchiveDataSize(VellioArchive* archive) {
    ArchiveFile* data = archive->DataFile();
    if (data == nullptr) {
        return -1;
    }
    IORequest request;
    request.code = IO_GET_SIZE;
    if (!InvokeIO(data, &request)) {
        return -1;
    }
    return request.offset;
}

// Both go together, because a HET lookup needs the hash parts held in the BET.
void FreeExtendedTables(VellioArchive* archive) {
    archive->hetTable.reset();
    archive->betTable.reset();
}

// Leaves the archive with no blocks and `hashCount` fresh hash entries, and writes that count into
// the header in memory so that the two agree. The MD5 index counts as built because there are no
// blocks to index. Setting tablesReady makes InitializeTables return early instead of reading
// stored tables over these; tablesFailed is left for the caller to set.
void ResetTables(VellioArchive* archive, uint32_t hashCount) {
    BlockTable().swap(archive->blockTable);
    FreeExtendedTables(archive);
    archive->hashTable = MakeHashTable(hashCount);
    Le::Put32(archive->header + 24, hashCount);
    archive->md5Index.clear();
    archive->md5IndexBuilt = 1;
    archive->tablesReady = 1;
}

// Recovers a section whose digest did not match. Only streamed storage can be fetched again, so
// other files fail at once. After RepairChunk succeeds the section is read up to three times, and
// a failed read uses up an attempt just like a wrong digest. When this returns false the buffer
// may hold bad bytes and must not be used.
bool HandleLoadAndVerify(VellioArchive* archive, uint8_t* buffer, uint64_t position, uint32_t length,
                         const uint8_t* expectedMD5) {
    const char* path = archive->name.c_str();
    WriteRepairLog("Detected Vellio B/H table error: file = %s, offset = %lld, length = %d\n", path,
                   static_cast<long long>(position), static_cast<int>(length));
    ArchiveFile* data = archive->DataFile();
    File::FileHandle* core = UnderlyingCoreFile(data);
    if (core == nullptr || !IsFileStreamed(core)) {
        WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", path);
        return false;
    }
    // Marks the section for fetching again, with its log lines and callbacks.
    if (!RepairChunk(static_cast<int64_t>(position), data, length)) {
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint8_t actual[16];
        if (ReadArchiveBytes(archive, buffer, position, length)) {
            if (MD5Equal(buffer, length, expectedMD5, actual)) {
                WriteRepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                               path, static_cast<long long>(position), static_cast<int>(length));
                return true;
            }
            // 32 hex digits for a 16-byte digest, plus the terminator.
            char want[33];
            char got[33];
            Hex::FromDigest(expectedMD5, want, sizeof want);
            Hex::FromDigest(actual, got, sizeof got);
            RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s", "HandleLoadAndVerify",
                               want, got);
        }
        WriteRepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", path,
                       static_cast<long long>(position), static_cast<int>(length));
    }
    return false;
}

// The digest covers the bytes as stored, so this has to run before they are deciphered or
// decompressed. A failed read returns false directly; only a digest mismatch leads to the repair
// path.
bool ReadAndVerifySection(VellioArchive* archive, uint8_t* buffer, uint64_t position, uint32_t length,
                          const uint8_t* expectedMD5) {
    if (!ReadArchiveBytes(archive, buffer, position, length)) {
        return false;
    }
    // Without a chunk size the bytes are accepted as read and expectedMD5 is not looked at.
    if (archive->Md5ChunkSize() == 0) {
        return true;
    }
    uint8_t actual[16];
    if (MD5Equal(buffer, length, expectedMD5, actual)) {
        return true;
    }
    if (IsRepairDisabled()) {
        return false;
    }
    return HandleLoadAndVerify(archive, buffer, position, length, expectedMD5);
}

// Reads a table whose decoded size the caller knows from its entry count. There is no flag for
// compression; a stored size that differs from the expected one means the table is compressed. For
// 1024 entries of 16 bytes, a section of 16384 bytes is taken as it is, while one of 3000 bytes is
// decompressed and must yield exactly 16384.
bool ReadClassicTable(VellioArchive* archive, std::vector<uint8_t>* out, uint64_t storedSize, uint64_t expected,
                      uint64_t position, uint32_t key, const uint8_t* expectedMD5) {
    if (expected > 0xFFFFFFFFull || !SectionPresent(archive, position, storedSize)) {
        return false;
    }
    const uint32_t stored = static_cast<uint32_t>(storedSize);
    if (storedSize == expected) {
        out->assign(stored, 0);
        if (!ReadAndVerifySection(archive, out->data(), position, stored, expectedMD5)) {
            return false;
        }
        DecipherBlock(out->data(), stored, key);
        return true;
    }
    if (stored == 0 || !ExpansionAllowed(storedSize, expected)) {
        return false;
    }
    std::vector<uint8_t> scratch(stored);
    if (!ReadAndVerifySection(archive, scratch.data(), position, stored, expectedMD5)) {
        return false;
    }
    // Compression was applied before the cipher, so decoding goes the other way round.
    DecipherBlock(scratch.data(), stored, key);
    out->assign(static_cast<std::size_t>(expected), 0);
    uint32_t length = static_cast<uint32_t>(expected);
    // `length` goes in as the room in `out` and comes back as the decoded size. A table that
    // decodes to fewer bytes is refused rather than left with zeros at its end.
    return System_VComp::Decompress(out->data(), &length, scratch.data(), stored) && length == expected;
}

// Reads a HET or BET section: a header in the clear, with the signature at offset 0 and the
// decoded size at offset 8, then the enciphered body. The signature can be tested before
// deciphering for that reason. `outCompressed` is written only once the signature has matched.
bool ReadExtendedTable(VellioArchive* archive, std::vector<uint8_t>* out, uint64_t position, uint64_t storedSize,
                       uint32_t key, uint32_t signature, const uint8_t* expectedMD5, bool* outCompressed) {
    if (storedSize < kExtendedTableHeaderBytes || !SectionPresent(archive, position, storedSize)) {
        return false;
    }
    const uint32_t stored = static_cast<uint32_t>(storedSize);
    std::vector<uint8_t> scratch(stored);
    if (!ReadAndVerifySection(archive, scratch.data(), position, stored, expectedMD5) ||
        Le::Get32(scratch.data()) != signature) {
        return false;
    }
    // With the 12-byte header, a section of 1012 bytes has a body of 1000. A decoded size of 1000
    // means it is not compressed; any other value sends it to the decompressor.
    const uint32_t length = stored - static_cast<uint32_t>(kExtendedTableHeaderBytes);
    const uint32_t dataSize = Le::Get32(scratch.data() + 8);
    uint8_t* body = scratch.data() + kExtendedTableHeaderBytes;
    DecipherBlock(body, length, key);
    *outCompressed = dataSize != length;
    if (dataSize == length) {
        out->assign(body, body + length);
        return true;
    }
    if (length == 0 || !ExpansionAllowed(length, dataSize)) {
        return false;
    }
    out->assign(dataSize, 0);
    uint32_t decoded = dataSize;
    return System_VComp::Decompress(out->data(), &decoded, body, length) && decoded == dataSize;
}

// Loads the BET first, then the HET, and succeeds only with both. When the HET fails, `bet` may
// already be set, so callers should use the results only on true. `hetCompressed` speaks for the
// HET alone.
bool LoadStoredExtendedTables(VellioArchive* archive, const ArchiveHeader& h, std::unique_ptr<HetTable>* het,
                              std::unique_ptr<BetTable>* bet, bool* hetCompressed) {
    std::vector<uint8_t> data;
    bool compressed = false;
    if (!ReadExtendedTable(archive, &data, h.betPosition, h.betSize, Cipher::kBlockTableKey, kBetSignature,
                           archive->header + HEADER_MD5_BET_TABLE, &compressed)) {
        return false;
    }
    *bet = LoadBetTable(data.data(), data.size(), archive->openFlags);
    if (*bet == nullptr) {
        return false;
    }
    if (!ReadExtendedTable(archive, &data, h.hetPosition, h.hetSize, Cipher::kHashTableKey, kHetSignature,
                           archive->header + HEADER_MD5_HET_TABLE, hetCompressed)) {
        return false;
    }
    *het = LoadHetTable(data.data(), data.size());
    return *het != nullptr;
}

namespace {

bool ReadExtendedTables(VellioArchive* archive, const ArchiveHeader& h) {
    // Loaded into locals first, so the archive does not end up with one half of the pair.
    std::unique_ptr<HetTable> het;
    std::unique_ptr<BetTable> bet;
    bool compressed = false;
    if (!LoadStoredExtendedTables(archive, h, &het, &bet, &compressed)) {
        return false;
    }
    if (compressed) {
        archive->compressTables = 1;
    }
    archive->betTable = std::move(bet);
    archive->hetTable = std::move(het);
    return true;
}

bool ReadClassicTables(VellioArchive* archive, const ArchiveHeader& h) {
    std::vector<uint8_t> bytes;
    // 16ull widens the product to 64 bits: 0x10000000 entries come to 0x100000000 bytes, which
    // ReadClassicTable refuses, where 32 bits would wrap to 0.
    const uint64_t hashExpected = 16ull * h.hashCount;
    if (!ReadClassicTable(archive, &bytes, h.hashTableSize, hashExpected, h.hashTablePosition, Cipher::kHashTableKey,
                          archive->header + HEADER_MD5_HASH_TABLE) ||
        !ParseHashTable(bytes.data(), bytes.size(), h.hashCount, &archive->hashTable)) {
        Fail("archive hash table", archive);
        return false;
    }
    if (h.hashTableSize != hashExpected) {
        archive->compressTables = 1;
    }
    // A used entry must name an existing block: with 10 blocks, index 9 passes and 10 fails the
    // load. The header's count is the measure, as the block table has not been read yet.
    for (const HashEntry& e : archive->hashTable) {
        // Deletion markers (0xFFFFFFFE) fail this too.
        if (!e.IsEmpty() && e.blockIndex >= h.blockCount) {
            Fail("archive hash table", archive);
            return false;
        }
    }
    if (!ReadClassicTable(archive, &bytes, h.blockTableSize, 16ull * h.blockCount, h.blockTablePosition,
                          Cipher::kBlockTableKey, archive->header + HEADER_MD5_BLOCK_TABLE) ||
        !ParseBlockTable(bytes.data(), bytes.size(), h.blockCount, &archive->blockTable)) {
        Fail("archive block table", archive);
        return false;
    }
    // Position 0 means the archive has no such table. Otherwise it holds 2 bytes per block, so 200
    // for 100 blocks, and is stored without cipher or compression. It is applied to the block
    // table parsed above and must come after it. A failure here fails the whole load, even though
    // both main tables were read.
    if (h.extendedTablePosition != 0) {
        const uint64_t length = 2ull * h.blockCount;
        bool ok = SectionPresent(archive, h.extendedTablePosition, length);
        if (ok) {
            bytes.assign(static_cast<std::size_t>(length), 0);
            ok = ReadAndVerifySection(archive, bytes.data(), h.extendedTablePosition, static_cast<uint32_t>(length),
                                      archive->header + HEADER_MD5_EXTENDED_TABLE) &&
                 ApplyExtendedBlockTable(bytes.data(), bytes.size(), &archive->blockTable);
        }
        if (!ok) {
            Fail("extended block table", archive);
            return false;
        }
    }
    return true;
}

bool RangeLocal(VellioArchive* archive, uint64_t position, uint64_t length) {
    return IsArchiveRangeLocal(archive->DataFile(), position, length);
}

// The archive keeps one empty hash entry and no blocks, and every later
// load on it answers false again: empty tables must not pass for loaded ones.
bool FailLoad(VellioArchive* archive) {
    ResetTables(archive, 1);
    archive->tablesFailed = 1;
    return false;
}

// Missing local data counts as a failed load for good: FailLoad sets the flags, so later calls
// answer false without looking again. The not-local error is raised after the reset.
bool NotLocal(VellioArchive* archive) {
    FailLoad(archive);
    FailArchive(VFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
    return false;
}

}  // namespace

bool InitializeTables(VellioArchive* archive) {
    // Asked under the lock: another thread may be loading right now.
    ArchiveLock lock(archive->handle);
    // A load that failed is also "ready"; tablesFailed tells the two apart, so neither kind is
    // repeated.
    if (archive->tablesReady) {
        return archive->tablesFailed == 0;
    }
    // An archive with a parent reads no tables itself and takes over the parent's result. On
    // failure tablesReady stays 0, so the next call asks the parent again. The parent is locked
    // while this archive's lock is still held, an order that other code taking both locks has to
    // follow.
    if (archive->parentHandle != 0) {
        ArchiveLock parent(archive->parentHandle);
        archive->tablesReady = parent && InitializeTables(parent.get()) ? 1 : 0;
        return archive->tablesReady != 0;
    }
    // Tables already in memory are kept, not replaced by the stored ones. This would also answer a
    // nested call made while the listfile is read below, when the hash table is filled but
    // tablesReady is still 0.
    if (!archive->hashTable.empty() || archive->betTable != nullptr) {
        return true;
    }
    const ArchiveHeader h = ReadArchiveHeader(archive->header);
    if (archive->file == nullptr || h.hashCount == 0 || h.blockCount == 0) {
        Fail("archive hash/block table", archive);
        return FailLoad(archive);
    }
    const bool streamed = (archive->openFlags & ARCHIVE_STREAMED) != 0;
    // An archive opened for writing uses the classic tables, whatever the other flags say.
    const bool wantExtended =
        h.formatVersion >= 2 && (archive->openFlags & ARCHIVE_EXTENDED_TABLES) && !(archive->openFlags & ARCHIVE_OPEN_WRITE);
    bool haveExtended = false;
    if (wantExtended && h.betPosition != 0 && h.hetPosition != 0) {
        // Checked before the first read, so absent data is reported as not local rather than as an
        // unreadable table.
        if (streamed && (!RangeLocal(archive, h.betPosition, h.betSize) || !RangeLocal(archive, h.hetPosition, h.hetSize))) {
            return NotLocal(archive);
        }
        // A failure here is not final: the half-made state is cleared and the classic tables below
        // get their turn.
        haveExtended = ReadExtendedTables(archive, h);
        if (haveExtended) {
            BlockTable().swap(archive->blockTable);
            HashTable().swap(archive->hashTable);
        } else {
            FreeExtendedTables(archive);
        }
    }
    if (!haveExtended) {
        if (streamed && (!RangeLocal(archive, h.hashTablePosition, h.hashTableSize) ||
                         !RangeLocal(archive, h.blockTablePosition, h.blockTableSize) ||
                         (h.extendedTablePosition != 0 &&
                          !RangeLocal(archive, h.extendedTablePosition, 2ull * h.blockCount)))) {
            return NotLocal(archive);
        }
        if (!ReadClassicTables(archive, h)) {
            return FailLoad(archive);
        }
        // A session writes these tables back and places its data behind
        // their last file: tables read from the wrong bytes are refused.
        std::string why;
        if ((archive->openFlags & ARCHIVE_OPEN_WRITE) && !CheckTablesForWriting(archive, h, &why)) {
            std::fprintf(stderr, "Unable to write archive tables back: \"%s\" (%s)\n", archive->name.c_str(),
                         why.c_str());
            std::fflush(stderr);
            RecordArchiveError(VFILE_ERROR_FILE_INVALID,
                               "InitializeTables - VFILE_ERROR_FILE_INVALID - the tables do not check for writing: %s "
                               "- %s",
                               why.c_str(), archive->name.c_str());
            return FailLoad(archive);
        }
        // The BET has to exist first, since BuildHetFromListfile gives up without one. Its result
        // is ignored on purpose: if it fails, lookups still have the classic hash table.
        if (wantExtended && BuildBetFromBlockTable(archive, true)) {
            // The listfile names the files; without it the classic table stays.
            BuildHetFromListfile(archive, nullptr, 0, true);
        }
    }
    // Set before the attributes are loaded, so that a call to InitializeTables made during that
    // step returns at once instead of starting another load.
    archive->tablesReady = 1;
    // Attributes are optional: a failure is printed, but the tables stay loaded and the result is
    // still true.
    if (!AreAttributesDisabled() && !LoadAttributes(archive, streamed)) {
        Fail("extra attributes", archive);
    }
    // Marks the MD5 index as not yet built for the tables just loaded, the opposite of what
    // ResetTables does for empty ones.
    archive->md5IndexBuilt = 0;
    archive->tablesReady = 1;
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
