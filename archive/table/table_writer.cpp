/*
 * Writes an archive's changed tables back to its file and records them in the in-memory header,
 * which goes to disk after them. WriteArchiveChanges takes the lock and runs WriteChangesSteps:
 * compact the blocks, write the special files, rebuild the hash table, then store HET, BET, hash,
 * block and extended block table in that order. The table writers take space from the allocator,
 * write the stored form and update archive->header, so a later writer builds on the fields an
 * earlier one left. WriteArchiveBlockTable is the other path: it overwrites the block tables where
 * they stand and leaves the header alone.
 */
#include "archive/table/table_writer.h"

#include "archive/compress/vcomp.h"
#include "archive/crypt/cipher_constants.h"
#include "archive/crypt/table_cipher.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_header.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/le_bytes.h"
#include "archive/table/table_loader.h"
#include "archive/table/write_table_check.h"
#include "archive/write/header_writer.h"
#include "archive/write/space_allocator.h"
#include "archive/write/special_file_writer.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

// Compresses `bytes` with zlib when the archive compresses its tables; the
// codec keeps the compressed form only when it is shorter.
bool CompressTable(const VellioArchive* archive, std::vector<uint8_t>* bytes) {
    // Plain bytes are a valid stored form, so an empty table or an archive without table
    // compression is a success; false is left for a codec failure.
    if (!archive->compressTables || bytes->empty()) {
        return true;
    }
    std::vector<uint8_t> out(bytes->size());
    // `length` goes in as the room in `out` and comes back as the bytes used. A result of the
    // plain size must be plain, because the loader takes a table as compressed exactly when its
    // stored size differs from the plain one.
    uint32_t length = static_cast<uint32_t>(out.size());
    bool needsChecksum = false;
    const System_VComp::CodecChoice zlib{System_VComp::CODEC_ZLIB, 0};
    if (!System_VComp::Compress(out.data(), &length, &needsChecksum, bytes->data(),
                                static_cast<uint32_t>(bytes->size()), 1, &zlib)) {
        return false;
    }
    out.resize(length);
    bytes->swap(out);
    return true;
}

bool WriteAt(VellioArchive* archive, const void* bytes, uint64_t position, std::size_t length) {
    // The request carries a 32-bit length, so a longer buffer is refused here; the cast below
    // would drop its high bits and write only a part.
    if (archive->DataFile() == nullptr || length > 0xFFFFFFFFu) {
        return false;
    }
    IORequest request;
    request.code = IO_WRITE;
    request.buffer = const_cast<void*>(bytes);
    request.offset = static_cast<int64_t>(position);
    request.length = static_cast<uint32_t>(length);
    return InvokeIO(archive->DataFile(), &request);
}

void PutMD5(VellioArchive* archive, std::size_t offset, const std::vector<uint8_t>& bytes) {
    // `bytes` must be the stored form, compressed and enciphered, since the header MD5s cover
    // stored bytes. Only the header in memory changes.
    Hash::MD5(archive->header + offset, bytes.data(), bytes.size());
}

// No HET or BET: positions, stored sizes and MD5s all zero.
void ClearExtendedTableFields(VellioArchive* archive) {
    // Both tables are cleared together because ExtendedTablesAgree rejects a header that names
    // only one of them. StoredMD5Matches takes a field of zeros as no MD5.
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    h.betPosition = h.hetPosition = h.betSize = h.hetSize = 0;
    WriteArchiveHeaderFields(h, archive->header);
    std::memset(archive->header + HEADER_MD5_BET_TABLE, 0, 16);
    std::memset(archive->header + HEADER_MD5_HET_TABLE, 0, 16);
}

// One MD5 per started chunk of the stored table, directly behind it.
bool WriteChunkMD5s(VellioArchive* archive, const std::vector<uint8_t>& table, uint64_t after, uint32_t chunk) {
    std::vector<uint8_t> sums;
    // `chunk` must be above 0 or `at` would never advance; WriteExtended tests that. A table of
    // 10000 bytes with a chunk of 4096 gives digests over 4096, 4096 and 1808 bytes, so 48 bytes
    // are written at `after`.
    for (std::size_t at = 0; at < table.size(); at += chunk) {
        uint8_t digest[16];
        Hash::MD5(digest, table.data() + at, std::min<std::size_t>(chunk, table.size() - at));
        sums.insert(sums.end(), digest, digest + 16);
    }
    return sums.empty() || WriteAt(archive, sums.data(), after, sums.size());
}

// `position` and `size`: the header's fields for the table.
bool WriteExtended(VellioArchive* archive, const std::vector<uint8_t>& data, uint32_t signature, uint32_t key,
                   uint64_t ArchiveHeader::*position, uint64_t ArchiveHeader::*size, std::size_t md5Field) {
    // Works on a copy because the size of the plain data is still needed for the table's own
    // header.
    std::vector<uint8_t> packed = data;
    if (!CompressTable(archive, &packed)) {
        return false;
    }
    EncipherBlock(packed.data(), packed.size(), key);
    std::vector<uint8_t> stored(kExtendedTableHeaderBytes);
    Le::Put32(stored.data(), signature);
    Le::Put32(stored.data() + 4, 1);
    // This is the plain size, not the packed one: a reader compares it with the stored size minus
    // 12 to tell whether the data is compressed. With 1000 bytes packed to 600, the field holds
    // 1000 and the stored size is 612.
    Le::Put32(stored.data() + 8, static_cast<uint32_t>(data.size()));
    stored.insert(stored.end(), packed.begin(), packed.end());
    const uint64_t at = AllocateSpace(archive, stored.size(), false, false);
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    // The member pointers let HET and BET share this code. The fields are set before the write, so
    // after a failed write the header in memory names a table that is not there; the caller must
    // stop before that header reaches the disk, as WriteChangesSteps does.
    h.*position = at;
    h.*size = stored.size();
    WriteArchiveHeaderFields(h, archive->header);
    if (!WriteAt(archive, stored.data(), at, stored.size())) {
        return false;
    }
    PutMD5(archive, md5Field, stored);
    const uint32_t chunk = archive->Md5ChunkSize();
    // The chunk digests lie behind the table and count neither in its header size nor in its
    // header MD5.
    return chunk == 0 || WriteChunkMD5s(archive, stored, at + stored.size(), chunk);
}

}  // namespace

uint32_t HashTableSizeFor(uint32_t blocks) {
    // From 49153 blocks on, the rule below would ask for more than 0x10000 slots: 60000 blocks
    // want 80000 and would get 0x20000. This range stays at 0x10000, which leaves one slot free
    // even at 0xFFFF blocks.
    if (blocks >= 0x8000 && blocks < 0x10000) {
        return 0x10000;
    }
    // 100 blocks want 133 slots and get 256; 3 blocks want 4 and get 4. The 64-bit arithmetic
    // keeps 4 x blocks from wrapping, and the cap keeps a power above 32 bits from becoming 0 in
    // the cast.
    const uint64_t want = 4ull * blocks / 3;
    uint64_t c = 4;
    while (c < want) {
        c *= 2;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(c, 0x80000000ull));
}

uint32_t CompactBlockTable(VellioArchive* archive) {
    BlockTable& blocks = archive->blockTable;
    // kHashEntryEmpty marks a removed block here. If the middle one of three blocks goes, `moved`
    // is {0, kHashEntryEmpty, 1}: a hash entry for block 2 then names 1, and one for block 1
    // becomes deleted.
    std::vector<uint32_t> moved(blocks.size(), kHashEntryEmpty);
    BlockTable kept;
    kept.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // An existing file of zero bytes stays because of its flag. StoredDataEnd and
        // CheckTablesForWriting pick blocks by the same rule, so the three must change together.
        if ((blocks[i].flags & BLOCK_FLAG_EXISTS) || blocks[i].storedSize != 0) {
            moved[i] = static_cast<uint32_t>(kept.size());
            kept.push_back(blocks[i]);
        }
    }
    HashTable& table = archive->hashTable;
    for (std::size_t i = 0; i < table.size(); ++i) {
        HashEntry& e = table[i];
        if (!e.IsUsed()) {
            continue;
        }
        // The bounds test comes first, so an index past the old table is handled like a removed
        // block. The slot becomes deleted, not empty, because an empty slot ends a probe run and
        // would hide the names stored behind it.
        if (e.blockIndex < moved.size() && moved[e.blockIndex] != kHashEntryEmpty) {
            e.blockIndex = moved[e.blockIndex];
        } else {
            e.blockIndex = kHashEntryDeleted;  // its block is gone
        }
    }
    auto& names = archive->nameList;
    for (NameListEntry& n : names) {
        // A name whose block is gone stays in the list, with kHashEntryEmpty as its index.
        n.blockIndex = n.blockIndex < moved.size() ? moved[n.blockIndex] : kHashEntryEmpty;
    }
    blocks.swap(kept);
    // Indices in the free-space map named the old table.
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    archive->freeSpace.clear();
    return static_cast<uint32_t>(blocks.size());
}

bool WriteHashTable(VellioArchive* archive) {
    std::vector<uint8_t> bytes;
    SerializeHashTable(archive->hashTable, &bytes);
    const uint64_t reserved = bytes.size();
    // Space is taken for the plain size, the most the table can need; TrimAllocation gives back
    // the rest once the stored size is known. 1024 entries reserve 16384 bytes, and if they pack
    // to 5000 the last 11384 are returned.
    const uint64_t position = AllocateSpace(archive, reserved, false, true);
    bool ok = CompressTable(archive, &bytes);
    if (ok) {
        EncipherBlock(bytes.data(), bytes.size(), Cipher::kHashTableKey);
        ok = WriteAt(archive, bytes.data(), position, bytes.size());
    }
    if (!ok) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    PutMD5(archive, HEADER_MD5_HASH_TABLE, bytes);
    TrimAllocation(archive, position, reserved, bytes.size(), true);
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    // Position, count and size belong together: the loader decides from size against 16 x count
    // whether to decompress.
    h.hashTablePosition = position;
    h.hashCount = static_cast<uint32_t>(archive->hashTable.size());
    h.hashTableSize = bytes.size();
    WriteArchiveHeaderFields(h, archive->header);
    return true;
}

// With `append` the table gets new space and new header fields; without it the stored table is
// overwritten and the header stays. In both cases `needsExtended` tells the caller to follow with
// WriteExtendedBlockTable.
bool WriteBlockTable(VellioArchive* archive, bool* needsExtended, bool append) {
    *needsExtended = false;
    for (const BlockEntry& e : archive->blockTable) {
        // A position of 0x100000010 leaves 1 after the shift, a part the block table's 32-bit
        // position cannot hold and the extended table must carry.
        if (e.position >> 32) {
            *needsExtended = true;
        }
    }
    std::vector<uint8_t> bytes;
    SerializeBlockTable(archive->blockTable, &bytes);
    const uint64_t reserved = bytes.size();
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    bool ok = CompressTable(archive, &bytes);
    if (ok) {
        EncipherBlock(bytes.data(), bytes.size(), Cipher::kBlockTableKey);
    }
    uint64_t position = h.blockTablePosition;
    if (ok && append) {
        position = AllocateSpace(archive, reserved, false, true);
        ok = WriteAt(archive, bytes.data(), position, bytes.size());
    } else if (ok) {
        // The header keeps its count: a table of another length would be
        // read with the stored count and no longer load.
        ok = h.blockTableSize >= bytes.size() && h.blockCount == archive->blockTable.size() &&
             WriteAt(archive, bytes.data(), position, bytes.size());
    }
    if (!ok) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    if (append) {
        PutMD5(archive, HEADER_MD5_BLOCK_TABLE, bytes);
        TrimAllocation(archive, position, reserved, bytes.size(), true);
        h.blockTablePosition = position;
        h.blockCount = static_cast<uint32_t>(archive->blockTable.size());
        h.blockTableSize = bytes.size();
        // The archive ends with this table unless WriteExtendedBlockTable moves the end further.
        // The extended fields are zeroed below, so that writer must run after this one or its
        // position would be lost.
        h.archiveSize = position + bytes.size();
        h.extendedTablePosition = 0;
        h.extendedTableSize = 0;
        WriteArchiveHeaderFields(h, archive->header);
    }
    // Version 0 cannot store the high bits. The table is already written at this point, but
    // WriteChangesSteps stops on the false and the header does not go out.
    if (*needsExtended && archive->FormatVersion() == 0) {
        std::fprintf(stderr, "*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    return true;
}

// Stores bits 32 to 47 of each block's position, neither compressed nor enciphered: a block at
// 0x100000010 gets the value 1.
bool WriteExtendedBlockTable(VellioArchive* archive, bool append) {
    std::vector<uint8_t> bytes;
    SerializeExtendedBlockTable(archive->blockTable, &bytes);
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    bool ok;
    uint64_t position = h.extendedTablePosition;
    if (append) {
        position = AllocateSpace(archive, bytes.size(), false, true);
        ok = WriteAt(archive, bytes.data(), position, bytes.size());
    } else {
        // Overwriting needs an extended table that is already stored, since position 0 means none,
        // and one at least as long as the new one.
        ok = position != 0 && h.extendedTableSize >= bytes.size() &&
             WriteAt(archive, bytes.data(), position, bytes.size());
    }
    if (!ok) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    if (append) {
        PutMD5(archive, HEADER_MD5_EXTENDED_TABLE, bytes);
        TrimAllocation(archive, position, bytes.size(), bytes.size(), true);
        h.extendedTablePosition = position;
        h.extendedTableSize = bytes.size();
        h.archiveSize = position + bytes.size();
        WriteArchiveHeaderFields(h, archive->header);
    }
    return true;
}

bool WriteArchiveBlockTable(VellioArchive* archive) {
    bool needsExtended = false;
    // Passing false for `append` keeps the header's fields as they are, so this path never has to
    // write the header.
    if (!WriteBlockTable(archive, &needsExtended, false)) {
        return false;
    }
    if (needsExtended && !WriteExtendedBlockTable(archive, false)) {
        return false;
    }
    IORequest request;
    request.code = IO_FLUSH;
    if (archive->DataFile() == nullptr || !InvokeIO(archive->DataFile(), &request)) {
        std::fprintf(stderr, "*** WriteArchiveBlockTable: flushing archive failed\n");
        return false;
    }
    return true;
}

void ResetTablePositions(VellioArchive* archive) {
    // Header positions count from the header itself: with headerOffset 0x200 and archiveEnd 0x220
    // the tables go to 0x20. An end at or before the header gives 0 instead of a wrapped
    // difference.
    const uint64_t end =
        archive->archiveEnd > archive->headerOffset ? archive->archiveEnd - archive->headerOffset : 0;
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    h.hashTablePosition = end & 0xFFFFFFFFu;
    h.blockTablePosition = end & 0xFFFFFFFFu;
    h.extendedTablePosition = 0;
    h.archiveSize = end;
    WriteArchiveHeaderFields(h, archive->header);
}

// Serializes hetTable into a buffer of its exact size and stores it under the hash table key, the
// one the loader expects for a HET. WriteChangesSteps calls this only with a table present.
bool WriteHETTable(VellioArchive* archive) {
    std::vector<uint8_t> data(HetSerializedSize(archive->hetTable.get()));
    if (!SaveHashEntryTableToBuffer(archive->hetTable.get(), data.data(), data.size())) {
        std::fprintf(stderr, "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
        return false;
    }
    if (!WriteExtended(archive, data, kHetSignature, Cipher::kHashTableKey, &ArchiveHeader::hetPosition,
                       &ArchiveHeader::hetSize, HEADER_MD5_HET_TABLE)) {
        std::fprintf(stderr, "*** WriteArchiveChangesNew: writing hash table failed\n");
        return false;
    }
    return true;
}

// Works like WriteHETTable but under the block table key and with the BET's header fields; key,
// signature and fields must all belong to the same table.
bool WriteBETTable(VellioArchive* archive) {
    std::vector<uint8_t> data(BetSerializedSize(archive->betTable.get()));
    if (!SaveBlockTableToBuffer(archive->betTable.get(), data.data(), data.size())) {
        std::fprintf(stderr, "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        return false;
    }
    if (!WriteExtended(archive, data, kBetSignature, Cipher::kBlockTableKey, &ArchiveHeader::betPosition,
                       &ArchiveHeader::betSize, HEADER_MD5_BET_TABLE)) {
        std::fprintf(stderr, "*** WriteArchiveChangesNew: writing block table failed\n");
        return false;
    }
    return true;
}

namespace {

// A table kept as it is (its listfile did not name every file) may hold
// deleted slots, which a stored table must not. A deleted slot that ends
// its probe run (the next slot is empty) is passed by no lookup and is
// emptied, until none is left; true when no deleted slot remains.
bool ClearTrailingDeletedSlots(HashTable* table) {
    const std::size_t n = table->size();
    bool changed = true;
    while (changed) {
        changed = false;
        // Going backwards clears a whole run of deleted slots in one pass, since each emptied slot
        // frees the one before it. A run that wraps from the last slot to slot 0 needs another
        // pass, because slot 0 is visited last.
        for (std::size_t i = n; i-- > 0;) {
            if ((*table)[i].blockIndex == kHashEntryDeleted && (*table)[(i + 1) % n].IsEmpty()) {
                (*table)[i] = HashEntry{};
                changed = true;
            }
        }
    }
    return std::none_of(table->begin(), table->end(),
                        [](const HashEntry& e) { return e.blockIndex == kHashEntryDeleted; });
}

bool WriteChangesSteps(VellioArchive* archive) {
    archive->locale = 0;
    archive->platform = 0;
    archive->checksumFlags = 1;
    RebuildFreeSpace(archive);
    // Compaction renumbers the blocks, so it must come before the hash table, HET and BET are
    // built from those numbers.
    CompactBlockTable(archive);
    // The special files and the tables go behind the last stored byte (or
    // the file's end: a file rewritten smaller in place leaves its old tail
    // before the append position): an append position past both would
    // leave a hole of bytes nobody wrote, or a file grown by whatever put it
    // there.
    const int64_t fileEnd = ArchiveDataSize(archive);
    // An unknown file size (-1) counts as 0, so the stored data alone sets the bound.
    const uint64_t needed = std::max<uint64_t>(StoredDataEnd(archive, ReadArchiveHeader(archive->header)),
                                               fileEnd > 0 ? static_cast<uint64_t>(fileEnd) : 0);
    if (archive->appendPosition > needed) {
        std::fprintf(stderr,
                     "*** WriteArchiveChanges: the special files and tables would start at %llu, past the %llu "
                     "bytes the files, the tables and the file take\n",
                     static_cast<unsigned long long>(archive->appendPosition), static_cast<unsigned long long>(needed));
        return false;
    }
    // The text serves twice: it is stored as the listfile, and later it gives BuildHetFromListfile
    // its names.
    const std::string listfile = ListfileText(archive);
    if (!WriteListfile(archive, listfile)) {
        return false;
    }
    if (!WriteAttributeFile(archive)) {
        return false;
    }
    // A rebuild needs every name; when the listfile did not know them all
    // the table it has still holds every entry, and is written as it is
    // (the header on disk is already zeroed, so stopping here would lose
    // the archive).
    const bool rebuilt =
        RebuildHashTable(archive, HashTableSizeFor(static_cast<uint32_t>(archive->blockTable.size())));
    // The new size was computed after both special files were written, so blocks they added are
    // counted in it.
    if (!rebuilt) {
        std::fprintf(stderr, "*** WriteArchiveChanges: rebuilding the hash table failed, keeping it\n");
        if (!ClearTrailingDeletedSlots(&archive->hashTable)) {
            // A stored table with a deleted slot no longer loads; stopping
            // leaves the archive to its write-cache backup.
            std::fprintf(stderr,
                         "*** WriteArchiveChanges: the kept hash table has deleted entries that names behind them "
                         "need\n");
            return false;
        }
    }
    const uint16_t version = archive->FormatVersion();
    if (version >= 2) {
        // The previous extended tables are gone with the old data; a header
        // still naming them would point past the new end (or at other bytes).
        ClearExtendedTableFields(archive);
    }
    // The HET is built from the listfile's names, so incomplete names would leave files out of it.
    // In that case only the classic tables are stored, and the extended fields stay zero.
    if (version >= 2 && !listfile.empty() && rebuilt) {
        if (!BuildBetFromBlockTable(archive, false) ||
            !BuildHetFromListfile(archive, listfile.data(), listfile.size(), false)) {
            FreeExtendedTables(archive);  // extended tables come as a pair
        }
        if (archive->hetTable != nullptr && !WriteHETTable(archive)) {
            return false;
        }
        if (archive->betTable != nullptr && !WriteBETTable(archive)) {
            return false;
        }
    }
    bool needsExtended = false;
    // The block table must follow the hash table, and the extended one the block table, because
    // each of the last two sets the archive size to its own end.
    if (!WriteHashTable(archive) || !WriteBlockTable(archive, &needsExtended, true)) {
        return false;
    }
    if (needsExtended && !WriteExtendedBlockTable(archive, true)) {
        return false;
    }
    // The header goes out only after every table is written, because it carries their final
    // positions, sizes and MD5s.
    if (!WriteArchiveHeader(archive)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    if (archive->setFileSize) {
        const uint64_t size = Le::Get64(archive->header + 44);
        IORequest request;
        request.code = IO_SET_SIZE;
        // The file is never set below minimumFileSize: with a minimum of 1048576 and an archive of
        // 300000 bytes it is set to 1048576.
        request.offset = static_cast<int64_t>(std::max<uint64_t>(archive->minimumFileSize, size));
        if (!InvokeIO(archive->DataFile(), &request)) {
            std::fprintf(stderr, "*** WriteArchiveChanges: setting the archive size failed\n");
            return false;
        }
    }
    IORequest flush;
    flush.code = IO_FLUSH;
    if (!InvokeIO(archive->DataFile(), &flush)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    return true;
}

}  // namespace

bool WriteArchiveChanges(VellioArchive* archive) {
    std::lock_guard<Lock::RMutex> lock(archive->mutex);
    // The result is kept aside because the cleanup below runs after a failure too. A name list
    // still in use only prints a line and does not change the result.
    const bool ok = WriteChangesSteps(archive);
    ReleaseNameList(archive);
    if (archive->nameListUsers > 0) {
        std::fprintf(stderr, "*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    }
    // The block table is dropped only when a BET is there, and the hash table only when a HET is
    // there as well.
    if (archive->FormatVersion() >= 2 && archive->betTable != nullptr) {
        archive->blockTable.clear();
        if (archive->hetTable != nullptr) {
            archive->hashTable.clear();
        }
    }
    // The write-back is itself the close hook, so clearing it keeps it from running a second time.
    archive->closeHook = nullptr;
    return ok;
}

}  // namespace Vellio
}  // namespace Valdrex
