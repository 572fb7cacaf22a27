/*
 * Packs block entries into bit fields no wider than their values call for, and reads them back.
 * Layout sets the fields side by side, EntryBit turns an index and a field into a bit offset, and
 * each access to the packed arrays is first checked with FieldInside. A table is filled either
 * from a block table or from stored bytes, and SaveBlockTableToBuffer writes the form that
 * LoadBetTable reads. Field widths and flag values must be settled before the first BetSetEntry,
 * because the entry array is sized from them.
 */
#include "archive/table/bet_table.h"

#include "archive/handle/vellio_archive.h"
#include "archive/table/le_bytes.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Vellio {

namespace {

// Each position is the sum of the widths before it: widths 20, 12, 10, 2 and 0 give positions 0,
// 20, 32, 42 and 44, and an entry of 44 bits.
void Layout(BetTable* bet) {
    uint32_t position = 0;
    for (int f = 0; f < kBetFields; ++f) {
        bet->fieldPosition[f] = position;
        position += bet->fieldWidth[f];
    }
    bet->entrySize = position;
}

// With 44-bit entries, the field at position 20 of entry 3 starts at bit 3 * 44 + 20 = 152. The
// index is widened first so that the product cannot wrap at 32 bits.
uint64_t EntryBit(const BetTable* bet, uint32_t index, int field) {
    return static_cast<uint64_t>(index) * bet->entrySize + bet->fieldPosition[field];
}

// Width 64 is answered first, since shifting a 64-bit value by 64 is undefined in C++.
bool Fits(uint64_t value, uint32_t width) { return width >= 64 || (value >> width) == 0; }

}  // namespace

// Discards whatever the table held and makes only the attribute arrays that openFlags asks for.
// The signature flags are not made here; LoadBetTable and BuildBetFromBlockTable add them for
// 0x200.
void BetInit(BetTable* bet, uint32_t entryCount, uint32_t openFlags) {
    *bet = BetTable{};
    bet->entryCount = entryCount;
    bet->openFlags = openFlags;
    if (openFlags & 0x100) {
        bet->fileTimes.assign(entryCount, 0);
    }
    if (openFlags & 0x80) {
        bet->crc32s.assign(entryCount, 0);
    }
    if (openFlags & 0x40) {
        bet->md5s.assign(entryCount, std::array<uint8_t, 16>{});
    }
    if (openFlags & 0x1000) {
        bet->deltaBits.assign(BitBytesFor(entryCount), 0);
    }
}

bool BetSetFieldWidth(BetTable* bet, int field, uint32_t width) {
    if (field < 0 || field >= kBetFields || width > 64) {
        return false;
    }
    bet->fieldWidth[field] = width;
    // A new width moves the fields after it, so entries packed earlier would be read at the wrong
    // bits.
    Layout(bet);
    return true;
}

void BetSetHashBits(BetTable* bet, uint32_t hashBits) {
    // Eight hash bits are left out of the part kept here: 64 bits leave 56, and 8 or fewer leave
    // none. The array is made anew from entryCount, so parts set earlier are lost.
    bet->hashPartBits = hashBits > 8 ? hashBits - 8 : 0;
    bet->hashPartEntrySize = bet->hashPartBits;
    bet->hashPartExtra = 0;
    bet->hashPart.assign(BitBytesFor(static_cast<uint64_t>(bet->hashPartEntrySize) * bet->entryCount), 0);
}

uint64_t BetGetHashPart(const BetTable* bet, uint32_t index) {
    const uint64_t bit = static_cast<uint64_t>(index) * bet->hashPartEntrySize;
    if (index >= bet->entryCount || !FieldInside(bet->hashPart, bit, bet->hashPartBits)) {
        // A part can itself be 0, so this result does not tell a bad index from a stored zero.
        return 0;
    }
    return GetBitField(bet->hashPart, bit, bet->hashPartBits);
}

bool BetSetHashPart(BetTable* bet, uint32_t index, uint64_t part) {
    const uint64_t bit = static_cast<uint64_t>(index) * bet->hashPartEntrySize;
    if (index >= bet->entryCount || !FieldInside(bet->hashPart, bit, bet->hashPartBits)) {
        return false;
    }
    SetBitField(bet->hashPart, bit, bet->hashPartBits, part);
    return true;
}

bool BetSetEntry(BetTable* bet, uint32_t index, const BlockEntry& entry) {
    if (index >= bet->entryCount) {
        return false;
    }
    // The array is made at the first entry, when the entry size is final.
    if (bet->entries.empty()) {
        bet->entries.assign(BitBytesFor(static_cast<uint64_t>(bet->entrySize) * bet->entryCount), 0);
    }
    const uint64_t values[3] = {entry.position, entry.fileSize, entry.storedSize};
    const int fields[3] = {BET_FIELD_POSITION, BET_FIELD_FILE_SIZE, BET_FIELD_STORED_SIZE};
    for (int k = 0; k < 3; ++k) {
        const uint32_t width = bet->fieldWidth[fields[k]];
        // A value too wide for its field is refused, not cut off. Fields written before the
        // refusal stay, so after a false the table is only fit to be discarded.
        if (!Fits(values[k], width) || !FieldInside(bet->entries, EntryBit(bet, index, fields[k]), width)) {
            return false;
        }
        SetBitField(bet->entries, EntryBit(bet, index, fields[k]), width, values[k]);
    }
    // With a single flag value there is nothing to choose between, so no index is stored and
    // BetGetEntry uses that value directly.
    if (bet->flagValues.size() < 2) {
        return true;
    }
    auto it = std::find(bet->flagValues.begin(), bet->flagValues.end(), entry.flags);
    const uint32_t width = bet->fieldWidth[BET_FIELD_FLAG_INDEX];
    const uint64_t flagIndex = static_cast<uint64_t>(it - bet->flagValues.begin());
    if (it == bet->flagValues.end() || !Fits(flagIndex, width) ||
        !FieldInside(bet->entries, EntryBit(bet, index, BET_FIELD_FLAG_INDEX), width)) {
        return false;
    }
    SetBitField(bet->entries, EntryBit(bet, index, BET_FIELD_FLAG_INDEX), width, flagIndex);
    return true;
}

// The fields are read into a local array first, so one that lies outside the data leaves the
// output untouched. A flag index out of range is noticed only after the position and sizes have
// been set.
bool BetGetEntry(const BetTable* bet, uint32_t index, BlockEntry* out) {
    if (bet->entries.empty() || bet->flagValues.empty() || index >= bet->entryCount) {
        return false;
    }
    uint64_t values[4] = {};
    for (int f = 0; f < 4; ++f) {
        const uint32_t width = bet->fieldWidth[f];
        if (!FieldInside(bet->entries, EntryBit(bet, index, f), width)) {
            return false;
        }
        values[f] = GetBitField(bet->entries, EntryBit(bet, index, f), width);
    }
    out->position = values[BET_FIELD_POSITION];
    out->fileSize = values[BET_FIELD_FILE_SIZE];
    out->storedSize = values[BET_FIELD_STORED_SIZE];
    if (bet->flagValues.size() == 1) {
        out->flags = bet->flagValues[0];
    } else {
        if (values[BET_FIELD_FLAG_INDEX] >= bet->flagValues.size()) {
            return false;
        }
        out->flags = bet->flagValues[static_cast<std::size_t>(values[BET_FIELD_FLAG_INDEX])];
    }
    // Without 0x200 the output keeps the signature flag it came with.
    if ((bet->openFlags & 0x200) != 0 && FieldInside(bet->signatureFlags, index, 1)) {
        out->signatureFlag = static_cast<uint8_t>(GetBitField(bet->signatureFlags, index, 1));
    }
    return true;
}

// The attribute arrays, delta bits and signature flags are not part of the stored form and are not
// counted.
std::size_t BetSerializedSize(const BetTable* bet) {
    return kBetHeaderBytes + 4 * bet->flagValues.size() +
           BitBytesFor(static_cast<uint64_t>(bet->entrySize) * bet->entryCount) + bet->hashPart.size();
}

bool SaveBlockTableToBuffer(const BetTable* bet, uint8_t* buffer, std::size_t size) {
    const std::size_t total = BetSerializedSize(bet);
    // The total is stored in a 32-bit field, which sets the upper limit.
    if (size < total || total > 0xFFFFFFFFu) {
        return false;
    }
    // If no entry was ever set, the entry area is not copied below and these zeros stand for it.
    std::memset(buffer, 0, total);
    Le::Put32(buffer + 0, static_cast<uint32_t>(total));
    Le::Put32(buffer + 4, bet->entryCount);
    Le::Put32(buffer + 8, bet->openFlags);
    Le::Put32(buffer + 12, bet->entrySize);
    for (int f = 0; f < kBetFields; ++f) {
        Le::Put32(buffer + 16 + 4 * f, bet->fieldPosition[f]);
        Le::Put32(buffer + 36 + 4 * f, bet->fieldWidth[f]);
    }
    Le::Put32(buffer + 56, bet->hashPartEntrySize);
    Le::Put32(buffer + 60, bet->hashPartExtra);
    Le::Put32(buffer + 64, bet->hashPartBits);
    Le::Put32(buffer + 68, static_cast<uint32_t>(bet->hashPart.size()));
    Le::Put32(buffer + 72, static_cast<uint32_t>(bet->flagValues.size()));
    uint8_t* p = buffer + kBetHeaderBytes;
    for (uint32_t v : bet->flagValues) {
        Le::Put32(p, v);
        p += 4;
    }
    const std::size_t entryBytes = BitBytesFor(static_cast<uint64_t>(bet->entrySize) * bet->entryCount);
    if (!bet->entries.empty()) {
        std::memcpy(p, bet->entries.data(), std::min(entryBytes, bet->entries.size()));
    }
    // Advances by the full area even when nothing was copied, because LoadBetTable expects the
    // hash part right after it.
    p += entryBytes;
    if (!bet->hashPart.empty()) {
        std::memcpy(p, bet->hashPart.data(), bet->hashPart.size());
    }
    return true;
}

// Checks the sizes in the header against each other and against the bytes present before it makes
// an array from them. Products and sums are taken in 64 bits so that large counts cannot wrap into
// a small, acceptable size.
std::unique_ptr<BetTable> LoadBetTable(const uint8_t* data, std::size_t length, uint32_t openFlags) {
    if (length < kBetHeaderBytes || Le::Get32(data) > length) {
        return nullptr;
    }
    const std::size_t tableSize = Le::Get32(data);
    auto bet = std::make_unique<BetTable>();
    const uint32_t entryCount = Le::Get32(data + 4);
    const uint32_t entrySize = Le::Get32(data + 12);
    uint32_t positions[kBetFields];
    uint32_t widths[kBetFields];
    uint64_t fieldBits = 0;
    for (int f = 0; f < kBetFields; ++f) {
        positions[f] = Le::Get32(data + 16 + 4 * f);
        widths[f] = Le::Get32(data + 36 + 4 * f);
        // A field must lie inside its entry. The 64-bit sum keeps a huge position from wrapping
        // below entrySize.
        if (widths[f] > 64 || static_cast<uint64_t>(positions[f]) + widths[f] > entrySize) {
            return nullptr;
        }
        fieldBits += widths[f];
    }
    const uint32_t hashEntrySize = Le::Get32(data + 56);
    const uint32_t hashExtra = Le::Get32(data + 60);
    const uint32_t hashBits = Le::Get32(data + 64);
    const uint32_t hashArrayBytes = Le::Get32(data + 68);
    const uint32_t flagCount = Le::Get32(data + 72);
    // Each field fits by itself at this point; more bits in total than the entry has means that
    // some overlap.
    if (hashBits > 64 || hashBits > hashEntrySize || fieldBits > entrySize) {
        return nullptr;
    }
    // Every entry takes at least a byte of the table between its fields and
    // its hash part, so the count (and the attribute arrays made for it)
    // is bounded by the bytes that are there.
    if (entryCount != 0 && static_cast<uint64_t>(entrySize) + hashEntrySize < 8) {
        return nullptr;
    }
    const uint64_t entryBytes = BitBytesFor(static_cast<uint64_t>(entrySize) * entryCount);
    const uint64_t hashLimit = BitBytesFor(static_cast<uint64_t>(hashEntrySize) * entryCount);
    const uint64_t need = kBetHeaderBytes + 4ull * flagCount + entryBytes + hashArrayBytes;
    // The hash part covers every entry (it is how the HET confirms a match),
    // which also bounds the entry count by the bytes present.
    if (hashArrayBytes != hashLimit || need > tableSize) {
        return nullptr;
    }
    // The caller's open flags decide which attribute arrays exist; the flags stored at offset 8
    // are not read.
    BetInit(bet.get(), entryCount, openFlags);
    bet->entrySize = entrySize;
    for (int f = 0; f < kBetFields; ++f) {
        // Positions are taken as stored, not recomputed with Layout, so a table with another field
        // order or with gaps reads correctly.
        bet->fieldPosition[f] = positions[f];
        bet->fieldWidth[f] = widths[f];
    }
    bet->hashPartEntrySize = hashEntrySize;
    bet->hashPartExtra = hashExtra;
    bet->hashPartBits = hashBits;
    const uint8_t* p = data + kBetHeaderBytes;
    bet->flagValues.resize(flagCount);
    for (uint32_t i = 0; i < flagCount; ++i, p += 4) {
        bet->flagValues[i] = Le::Get32(p);
    }
    // The need check above keeps this range and the next inside the data.
    bet->entries.assign(p, p + entryBytes);
    p += entryBytes;
    bet->hashPart.assign(p, p + hashArrayBytes);
    // Signature flags are not in the stored table, so they start clear.
    if (openFlags & 0x200) {
        bet->signatureFlags.assign(BitBytesFor(entryCount), 0);
    }
    return bet;
}

// Works in two passes: the first finds the largest value of each field and the distinct flags, the
// second packs the entries. The archive gets the new table only when every entry was packed, so a
// failure leaves it unchanged.
bool BuildBetFromBlockTable(VellioArchive* archive, bool dropBlockTable) {
    const BlockTable& blocks = archive->blockTable;
    auto bet = std::make_unique<BetTable>();
    BetInit(bet.get(), static_cast<uint32_t>(blocks.size()), archive->openFlags);
    uint64_t maxPosition = 0;
    uint64_t maxStored = 0;
    uint64_t maxFile = 0;
    for (const BlockEntry& e : blocks) {
        maxPosition = std::max(maxPosition, e.position);
        maxStored = std::max(maxStored, e.storedSize);
        maxFile = std::max(maxFile, e.fileSize);
        if (std::find(bet->flagValues.begin(), bet->flagValues.end(), e.flags) == bet->flagValues.end()) {
            bet->flagValues.push_back(e.flags);
        }
    }
    bet->fieldWidth[BET_FIELD_POSITION] = BitLength(maxPosition);
    bet->fieldWidth[BET_FIELD_FILE_SIZE] = BitLength(maxFile);
    bet->fieldWidth[BET_FIELD_STORED_SIZE] = BitLength(maxStored);
    // The width comes from the number of flag values, which is above the highest index, so every
    // index fits. Three values have indexes 0 to 2 and get 2 bits.
    bet->fieldWidth[BET_FIELD_FLAG_INDEX] =
        bet->flagValues.size() >= 2 ? BitLength(bet->flagValues.size()) : 0;
    bet->fieldWidth[BET_FIELD_UNUSED] = 0;
    Layout(bet.get());
    if (archive->openFlags & 0x200) {
        bet->signatureFlags.assign(BitBytesFor(blocks.size()), 0);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!BetSetEntry(bet.get(), static_cast<uint32_t>(i), blocks[i])) {
            return false;
        }
    }
    archive->betTable = std::move(bet);
    if (dropBlockTable) {
        // Swapping with an empty table gives the memory back, which clearing would not promise.
        // The packing loop reads this same table through blocks, so the swap has to come after it.
        BlockTable().swap(archive->blockTable);
    }
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
