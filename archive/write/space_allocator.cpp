#include "archive/write/space_allocator.h"

#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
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
    const uint64_t c = ChunkSize(archive);
    return c == 0 ? 0 : kMd5Bytes * ((length + c - 1) / c);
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

void RebuildFreeSpace(VellioArchive* archive) {
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    std::lock_guard<Lock::RMutex> entries(archive->entryMutex);
    archive->freeSpace.clear();
    const uint32_t count = ArchiveBlockCount(archive);
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        order.emplace_back(GetBlockEntry(archive, i).position, i);
    }
    std::sort(order.begin(), order.end());
    std::size_t i = 0;
    while (i < order.size()) {
        if (GetBlockEntry(archive, order[i].second).flags & BLOCK_FLAG_EXISTS) {
            ++i;
            continue;
        }
        std::size_t end = i;
        uint64_t length = 0;
        while (end < order.size()) {
            const BlockEntry e = GetBlockEntry(archive, order[end].second);
            if (e.flags & BLOCK_FLAG_EXISTS) {
                break;
            }
            length += PhysicalSize(archive, e.storedSize);
            ++end;
        }
        const uint64_t start = order[i].first;
        if (length > 0 && IsPhysicalSize(archive, length)) {
            BlockEntry first = GetBlockEntry(archive, order[i].second);
            first.storedSize = StoredSizeOf(archive, length);
            SetBlockEntry(archive, order[i].second, first);
            for (std::size_t k = i + 1; k < end; ++k) {
                BlockEntry e = GetBlockEntry(archive, order[k].second);
                e.storedSize = 0;
                e.position = start + length;
                SetBlockEntry(archive, order[k].second, e);
            }
            archive->freeSpace.emplace(length, order[i].second);
        }
        i = end;
    }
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
    archive->appendPosition = append;
    RebuildFreeSpace(archive);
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
