#include "archive/write/space_allocator.h"

#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_header.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint64_t kMd5Bytes = 16;
// In-memory sizes counted against the format's limit, per block entry and
// hash slot, and the room per listed name.
constexpr int64_t kBlockRecordBytes = 58;
constexpr int64_t kHashSlotBytes = 16;
constexpr int64_t kNameRoomBytes = 262;

uint64_t ChunkSize(const VellioArchive* archive) { return archive != nullptr ? archive->Md5ChunkSize() : 0; }

}  // namespace

uint32_t ArchiveBlockCount(const VellioArchive* archive) {
    if (archive->betTable != nullptr && archive->blockTable.empty()) {
        return archive->betTable->entryCount;
    }
    return static_cast<uint32_t>(archive->blockTable.size());
}

uint64_t Md5Overhead(const VellioArchive* archive, uint64_t length) {
    return ChunkMd5Bytes(static_cast<uint32_t>(ChunkSize(archive)), length);
}

uint64_t PhysicalSize(const VellioArchive* archive, uint64_t storedSize) {
    return storedSize + Md5Overhead(archive, storedSize);
}

uint64_t StoredSizeOf(const VellioArchive* archive, uint64_t physical) {
    const uint64_t c = ChunkSize(archive);
    if (c == 0 || physical == 0) {
        return physical;
    }
    const uint64_t chunks = (physical + c + kMd5Bytes - 1) / (c + kMd5Bytes);
    return physical - kMd5Bytes * chunks;
}

bool IsPhysicalSize(const VellioArchive* archive, uint64_t physical) {
    const uint64_t s = StoredSizeOf(archive, physical);
    return s <= physical && PhysicalSize(archive, s) == physical && (physical == 0 || s > 0);
}

uint64_t AllocateSpace(VellioArchive* archive, uint64_t size, bool reuse, bool raw) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    if (!raw && size != 0) {
        size += Md5Overhead(archive, size);
    }
    if (reuse && size != 0) {
        std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
        for (auto it = archive->freeSpace.lower_bound(size); it != archive->freeSpace.end(); ++it) {
            const uint32_t index = static_cast<uint32_t>(it->second);
            BlockEntry block = GetBlockEntry(archive, index);
            const uint64_t capacity = PhysicalSize(archive, block.storedSize);
            if (capacity == size) {
                archive->freeSpace.erase(it);
                const uint64_t position = block.position;
                block.storedSize = 0;
                SetBlockEntry(archive, index, block);
                return position;
            }
            if (capacity > size && IsPhysicalSize(archive, capacity - size)) {
                archive->freeSpace.erase(it);
                const uint64_t position = block.position;
                const uint64_t rest = capacity - size;
                block.position += size;
                block.storedSize = StoredSizeOf(archive, rest);
                SetBlockEntry(archive, index, block);
                archive->freeSpace.emplace(rest, index);
                return position;
            }
        }
    }
    const uint64_t position = archive->appendPosition;
    archive->appendPosition += size;
    archive->reservedBytes -= static_cast<int64_t>(size);
    return position;
}

void TrimAllocation(VellioArchive* archive, uint64_t position, uint64_t reserved, uint64_t used, bool raw) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    if (!raw) {
        reserved = PhysicalSize(archive, reserved);
        used = PhysicalSize(archive, used);
    }
    if (position + reserved == archive->appendPosition) {
        archive->appendPosition = position + used;
    }
}

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Sorted, with touching and overlapping ranges joined.
Ranges Merged(Ranges ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// The largest physical length at most `length` that whole stored bytes can
// fill: a last chunk of 16 bytes or less would hold its MD5 alone.
uint64_t FillablePhysicalLength(const VellioArchive* archive, uint64_t length) {
    const uint64_t c = ChunkSize(archive);
    if (c == 0) {
        return length;
    }
    const uint64_t rest = length % (c + kMd5Bytes);
    return rest > kMd5Bytes || rest == 0 ? length : length - rest;
}

}  // namespace

void RebuildFreeSpace(VellioArchive* archive) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
    archive->freeSpace.clear();
    const uint64_t limit = archive->appendPosition;
    const uint32_t count = ArchiveBlockCount(archive);
    // Live stored ranges, merged; freed entries that still hold bytes.
    // The session's kept ranges count as live: their files may be deleted,
    // but the tables on disk still name them until the close. So does the
    // room files being written hold.
    Ranges live = archive->sessionKept;
    for (const auto& [position, length] : archive->heldRooms) {
        live.emplace_back(position, position + length);
    }
    std::vector<std::pair<uint64_t, uint32_t>> freed;
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry e = GetBlockEntry(archive, i);
        if (e.storedSize == 0) {
            continue;  // emptied entries start no run
        }
        const uint64_t length = PhysicalSize(archive, e.storedSize);
        const bool placed = e.position <= ~0ull - length;
        if (e.flags & BLOCK_FLAG_EXISTS) {
            if (placed) {
                live.emplace_back(e.position, e.position + length);
            }
        } else {
            freed.emplace_back(placed ? e.position : ~0ull, i);
        }
    }
    const Ranges merged = Merged(std::move(live));
    std::sort(freed.begin(), freed.end());
    // A run starts at a freed entry outside live data and below the append
    // position, and ends where the next live range (or the append position)
    // begins; freed entries inside it, inside live data or past the append
    // position give up their bytes. Entries never move. A file deleted in
    // this session keeps its bytes for the next session's map.
    uint64_t runEnd = 0;
    for (const auto& [position, index] : freed) {
        if (position != ~0ull && SessionKeepsAny(archive, position, position + 1)) {
            continue;
        }
        BlockEntry e = GetBlockEntry(archive, index);
        const auto next = std::upper_bound(merged.begin(), merged.end(), position,
                                           [](uint64_t p, const std::pair<uint64_t, uint64_t>& r) { return p < r.second; });
        const bool insideLive = next != merged.end() && next->first <= position;
        uint64_t length = 0;
        if (position >= runEnd && !insideLive && position < limit) {
            runEnd = next != merged.end() ? std::min(next->first, limit) : limit;
            length = FillablePhysicalLength(archive, runEnd - position);
        }
        e.storedSize = StoredSizeOf(archive, length);
        SetBlockEntry(archive, index, e);
        if (length > 0) {
            archive->freeSpace.emplace(length, index);
        }
    }
}

void KeepSessionStartRanges(VellioArchive* archive, uint64_t below, bool everyByte) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
    Ranges kept;
    if (everyByte) {
        if (below > archive->HeaderSize()) {
            kept.emplace_back(archive->HeaderSize(), below);
        }
        archive->sessionKept = std::move(kept);
        return;
    }
    const uint32_t count = ArchiveBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry e = GetBlockEntry(archive, i);
        const uint64_t length = PhysicalSize(archive, e.storedSize);
        if ((e.flags & BLOCK_FLAG_EXISTS) && length != 0 && e.position < below && e.position <= ~0ull - length) {
            kept.emplace_back(e.position, std::min(below, e.position + length));
        }
    }
    archive->sessionKept = Merged(std::move(kept));
}

bool SessionKeepsAny(const VellioArchive* archive, uint64_t start, uint64_t end) {
    const Ranges& kept = archive->sessionKept;
    const auto it = std::upper_bound(kept.begin(), kept.end(), start,
                                     [](uint64_t p, const std::pair<uint64_t, uint64_t>& r) { return p < r.second; });
    return it != kept.end() && it->first < end;
}

uint64_t TakeRoom(VellioArchive* archive, uint64_t room, uint32_t* gap, bool reuse) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    *gap = kNoGap;
    const uint64_t size = PhysicalSize(archive, room);
    uint64_t position = archive->appendPosition;
    if (reuse && size != 0) {
        std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
        const auto it = archive->freeSpace.lower_bound(size);
        if (it != archive->freeSpace.end()) {
            // The file holds the gap's front; the rest stays a gap, for
            // other files written meanwhile.
            const uint32_t index = static_cast<uint32_t>(it->second);
            const uint64_t capacity = it->first;
            archive->freeSpace.erase(it);
            BlockEntry block = GetBlockEntry(archive, index);
            position = block.position;
            const uint64_t rest = FillablePhysicalLength(archive, capacity - size);
            block.position = position + size;
            block.storedSize = StoredSizeOf(archive, rest);
            SetBlockEntry(archive, index, block);
            if (rest > 0) {
                archive->freeSpace.emplace(rest, index);
            }
            *gap = index;
            archive->heldRooms[position] = size;
            return position;
        }
    }
    archive->appendPosition += size;
    if (size != 0) {
        archive->heldRooms[position] = size;  // an empty room may share its place
    }
    return position;
}

namespace {

// Takes the free-space map's item of the freed entry `index` out.
void ForgetGap(VellioArchive* archive, uint32_t index, uint64_t capacity) {
    const auto range = archive->freeSpace.equal_range(capacity);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == index) {
            archive->freeSpace.erase(it);
            return;
        }
    }
}

}  // namespace

void ReturnRoom(VellioArchive* archive, uint64_t position, uint64_t used, uint32_t gap) {
    // The archive's lock first: a room that becomes a gap of its own gets a
    // block entry, which no file being created may number meanwhile.
    std::lock_guard<Lock::RMutex> archiveLock(archive->mutex);
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
    const auto held = archive->heldRooms.find(position);
    if (held == archive->heldRooms.end()) {
        return;  // an empty room, or one given back already
    }
    const uint64_t taken = held->second;
    archive->heldRooms.erase(held);
    const uint64_t freeStart = position + std::min(taken, PhysicalSize(archive, used));
    const uint64_t freeEnd = position + taken;
    if (freeStart == freeEnd) {
        return;
    }
    if (freeEnd == archive->appendPosition) {
        archive->appendPosition = freeStart;  // nothing was placed behind it
        return;
    }
    if (gap != kNoGap && gap < archive->blockTable.size()) {
        // The gap it came from still starts behind it: the gap grows back.
        BlockEntry block = GetBlockEntry(archive, gap);
        if (!(block.flags & BLOCK_FLAG_EXISTS) && block.position == freeEnd) {
            const uint64_t capacity = PhysicalSize(archive, block.storedSize);
            ForgetGap(archive, gap, capacity);
            const uint64_t length = FillablePhysicalLength(archive, freeEnd - freeStart + capacity);
            block.position = freeStart;
            block.storedSize = StoredSizeOf(archive, length);
            SetBlockEntry(archive, gap, block);
            if (length > 0) {
                archive->freeSpace.emplace(length, gap);
            }
            return;
        }
    }
    // Otherwise another file was placed behind it: the room becomes a gap
    // of its own, a freed entry that the close keeps for later sessions.
    const uint64_t length = FillablePhysicalLength(archive, freeEnd - freeStart);
    const bool fromBet = archive->betTable != nullptr && archive->blockTable.empty();
    if (length == 0 || fromBet) {
        return;
    }
    BlockEntry freed;
    freed.position = freeStart;
    freed.storedSize = StoredSizeOf(archive, length);
    freed.fileSize = freed.storedSize;
    archive->blockTable.push_back(freed);
    archive->freeSpace.emplace(length, static_cast<uint32_t>(archive->blockTable.size() - 1));
}

void ComputeAppendPosition(VellioArchive* archive, uint32_t start) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    if (archive->appendPosition != ~0ull) {
        return;
    }
    archive->reservedBytes = 0;
    // Positions count from the header.
    uint64_t append = start;
    const uint32_t count = ArchiveBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry e = GetBlockEntry(archive, i);
        if ((e.flags & BLOCK_FLAG_EXISTS) && e.position >= append) {
            append = e.position + PhysicalSize(archive, e.storedSize);
        }
    }
    // Kept bytes are live until the close, even where no live file ends.
    for (const auto& range : archive->sessionKept) {
        append = std::max(append, range.second);
    }
    archive->appendPosition = append;
    RebuildFreeSpace(archive);
}

void RecomputeAppendPosition(VellioArchive* archive, uint32_t start) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    archive->appendPosition = ~0ull;
    ComputeAppendPosition(archive, start);
}

bool ReserveFileSpace(VellioArchive* archive, uint64_t size) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    const uint64_t physical = PhysicalSize(archive, size);
    if (archive->hetTable == nullptr || !archive->hashTable.empty()) {
        const int64_t limit = archive->FormatVersion() == 0 ? 0xFFFFFFFFll : 0xFFFFFFFFFFFFll;
        const int64_t room = limit - 65536 - kBlockRecordBytes * static_cast<int64_t>(archive->blockTable.size()) -
                             kHashSlotBytes * static_cast<int64_t>(archive->hashTable.size()) -
                             static_cast<int64_t>(archive->appendPosition) - archive->reservedBytes -
                             kNameRoomBytes * static_cast<int64_t>(archive->nameList.size());
        if (room < 0 || physical > static_cast<uint64_t>(room)) {
            return false;
        }
    }
    archive->reservedBytes += static_cast<int64_t>(physical);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex::Vellio;

uint64_t VFileLockAppendPosition(VellioArchive* archive) {
    archive->spaceMutex.lock();
    return archive->appendPosition;
}

bool VFileCommitFileSpace(HVFILE file) {
    if (file == nullptr || file->file == nullptr || file->file->archive == nullptr) {
        return false;
    }
    ArchiveFile* f = file->file;
    VellioArchive* archive = f->archive;
    archive->appendPosition += PhysicalSize(archive, f->entry.storedSize);
    archive->reservedBytes -= static_cast<int64_t>(PhysicalSize(archive, f->entry.fileSize));
    archive->spaceMutex.unlock();
    return true;
}

uint64_t VFileGetPhysicalStoredSize(VellioArchive* archive, uint32_t blockIndex) {
    VellioArchive* parent = nullptr;
    if (archive->parentHandle != 0) {
        parent = GetArchivePtr(archive->parentHandle, true);
        if (parent == nullptr) {
            return 0;
        }
        archive = parent;
    }
    const uint64_t size = PhysicalSize(archive, GetBlockEntry(archive, blockIndex).storedSize);
    if (parent != nullptr) {
        ReleaseArchivePtr(parent);
    }
    return size;
}

uint64_t VFileGetMD5Overhead(VellioArchive* archive, uint64_t length) { return Md5Overhead(archive, length); }
