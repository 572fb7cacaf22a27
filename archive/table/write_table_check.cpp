/*
 * Decides whether an archive's tables hold together well enough to be written back, and finds how
 * far its stored data reaches. CheckTablesForWriting compares table ranges with the file size,
 * block ranges with the archive size, stored MD5s from version 3 on, and last the HET and BET with
 * the classic tables. The first mismatch ends it with false and a reason in `why`. It reads
 * archive->blockTable and archive->hashTable, so both must be loaded first. StoredDataEnd turns
 * block and table ranges into one end position, which WriteChangesSteps holds against the append
 * position.
 */
#include "archive/table/write_table_check.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_header.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/table_loader.h"
#include "archive/write/space_allocator.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

// The attribute lets the compiler check the arguments against the format, which is parameter 1
// with its values from parameter 2 on.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 159 characters and still ends in a zero byte.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// uint64_t may be unsigned long, which %llu does not match, so values for Text go through this
// cast.
unsigned long long U(uint64_t n) { return static_cast<unsigned long long>(n); }

bool Inside(uint64_t position, uint64_t length, uint64_t limit) {
    // Subtracting instead of adding avoids a wrapped sum: position 2^64 - 10 with length 20 would
    // add up to 10 and seem to fit. A length of 0 exactly at the limit is inside.
    return position <= limit && length <= limit - position;
}

bool AllZero(const uint8_t* bytes) {
    return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
}

// The stored bytes at `position` against the header's MD5 at `field`; a
// field of zeros names no MD5.
bool StoredMD5Matches(VellioArchive* archive, uint64_t position, uint64_t length, std::size_t field) {
    const uint8_t* expected = archive->header + field;
    if (AllZero(expected)) {
        return true;
    }
    // The read takes a 32-bit length and a signed position, so larger values count as a mismatch,
    // as does a failed read.
    if (length > 0xFFFFFFFFull || position > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    if (!ReadRegionExact(nullptr, archive->file, bytes.data(), static_cast<int64_t>(position),
                         static_cast<uint32_t>(length))) {
        return false;
    }
    uint8_t actual[16];
    Hash::MD5(actual, bytes.data(), bytes.size());
    return std::memcmp(actual, expected, 16) == 0;
}

bool SameEntry(const BlockEntry& a, const BlockEntry& b) {
    return a.position == b.position && a.storedSize == b.storedSize && a.fileSize == b.fileSize && a.flags == b.flags;
}

bool ExtendedTablesAgree(VellioArchive* archive, const ArchiveHeader& h, std::string* why) {
    // HET and BET are valid only as a pair; with neither named there is nothing to compare and the
    // check passes.
    if ((h.hetPosition != 0) != (h.betPosition != 0)) {
        *why = "the header names only one of the HET and BET tables";
        return false;
    }
    if (h.hetPosition == 0) {
        return true;
    }
    std::unique_ptr<HetTable> het;
    std::unique_ptr<BetTable> bet;
    bool compressed = false;
    if (!LoadStoredExtendedTables(archive, h, &het, &bet, &compressed)) {
        *why = "the HET and BET tables the header names do not load";
        return false;
    }
    const BlockTable& blocks = archive->blockTable;
    // The counts must agree before the loop, which uses the BET's index on the block table.
    if (bet->entryCount != blocks.size()) {
        *why = Text("the BET holds %llu entries, the block table %llu", U(bet->entryCount), U(blocks.size()));
        return false;
    }
    for (uint32_t i = 0; i < bet->entryCount; ++i) {
        BlockEntry e;
        if (!BetGetEntry(bet.get(), i, &e) || !SameEntry(e, blocks[i])) {
            *why = Text("block %llu of the BET is not the block table's", U(i));
            return false;
        }
    }
    std::set<uint32_t> named;
    for (const HashEntry& e : archive->hashTable) {
        if (e.IsUsed()) {
            named.insert(e.blockIndex);
        }
    }
    // The test runs one way: each block the HET names must be named by a used hash entry, but not
    // the reverse. With hash entries for blocks 0, 1 and 3, a HET of 0 and 1 passes and one naming
    // 2 fails.
    for (const uint32_t index : HetBlockIndices(het.get())) {
        if (named.count(index) == 0) {
            *why = Text("the HET names block %llu, which the hash table does not", U(index));
            return false;
        }
    }
    return true;
}

}  // namespace

bool CheckTablesForWriting(VellioArchive* archive, const ArchiveHeader& h, std::string* why) {
    const int64_t dataSize = ArchiveDataSize(archive);
    if (dataSize < 0) {
        *why = "the size of the file is not known";
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(dataSize);
    for (const StoredRange& table : StoredTableRanges(h)) {
        if (!Inside(table.position, table.length, fileSize)) {
            *why = Text("a table at %llu of %llu bytes ends past the file's %llu bytes", U(table.position),
                        U(table.length), U(fileSize));
            return false;
        }
    }
    // Before version 3 the stored 32-bit size may reach past the tables
    // (files behind them), which the derived size does not.
    uint64_t archiveSize = h.formatVersion >= 3 ? h.archiveSize : std::max<uint64_t>(h.archiveSize, h.archiveSize32);
    archiveSize = std::min(archiveSize, fileSize);
    const BlockTable& blocks = archive->blockTable;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const BlockEntry& e = blocks[i];
        if (!(e.flags & BLOCK_FLAG_EXISTS) && e.storedSize == 0) {
            continue;  // an empty entry names no bytes
        }
        // PhysicalSize is used instead of storedSize, as in StoredDataEnd, so both measure a
        // block's end alike.
        if (!Inside(e.position, PhysicalSize(archive, e.storedSize), archiveSize)) {
            *why = Text("block %llu at %llu ends past the archive's %llu bytes", U(i), U(e.position), U(archiveSize));
            return false;
        }
    }
    if (h.formatVersion >= 3) {
        struct Stored {
            uint64_t position;
            uint64_t length;
            std::size_t field;
        };
        std::vector<Stored> stored = {{h.hashTablePosition, h.hashTableSize, HEADER_MD5_HASH_TABLE},
                                      {h.blockTablePosition, h.blockTableSize, HEADER_MD5_BLOCK_TABLE}};
        if (h.extendedTablePosition != 0) {
            // The extended table has 2 bytes per block, so 1000 blocks give 2000 bytes; the 64-bit
            // factor keeps a large count from wrapping.
            stored.push_back({h.extendedTablePosition, 2ull * h.blockCount, HEADER_MD5_EXTENDED_TABLE});
        }
        // A header naming just one of the two is not handled here; ExtendedTablesAgree turns it
        // down below.
        if (h.hetPosition != 0 && h.betPosition != 0) {
            stored.push_back({h.hetPosition, h.hetSize, HEADER_MD5_HET_TABLE});
            stored.push_back({h.betPosition, h.betSize, HEADER_MD5_BET_TABLE});
        }
        for (const Stored& s : stored) {
            if (!StoredMD5Matches(archive, s.position, s.length, s.field)) {
                *why = Text("the table at %llu of %llu bytes does not match its MD5", U(s.position), U(s.length));
                return false;
            }
        }
    }
    return ExtendedTablesAgree(archive, h, why);
}

uint64_t StoredDataEnd(const VellioArchive* archive, const ArchiveHeader& h) {
    // Starting at the header's size gives an archive without blocks or tables an end right behind
    // its header. With a 32-byte header, a block at 32 taking 1000 bytes and a table of 160 bytes
    // at 1032, the end is 1192.
    uint64_t end = archive->HeaderSize();
    for (const BlockEntry& e : archive->blockTable) {
        if ((e.flags & BLOCK_FLAG_EXISTS) || e.storedSize != 0) {
            end = std::max(end, e.position + PhysicalSize(archive, e.storedSize));
        }
    }
    for (const StoredRange& table : StoredTableRanges(h)) {
        end = std::max(end, table.position + table.length);
    }
    return end;
}

}  // namespace Vellio
}  // namespace Valdrex
