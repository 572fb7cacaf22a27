/*
 * Resolves a name to a file on disk or to a block in an open archive. GetFileBlockEntry checks the
 * given handle, tries the disk probe, then walks the archives in descending handle order and lets
 * SearchArchive judge each; the first answer other than not found ends the walk. A deletion marker
 * is such an answer, so it hides copies in lower archives. An archive is held by a reference and
 * locked while it is searched, and after a hit in it that reference passes to the caller or is
 * released.
 */
#include "archive/api/file_lookup.h"

#include "archive/api/safe_name.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/table/archive_tables.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/table_loader.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/string/string.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace Valdrex {
namespace Vellio {

namespace {

bool IsZeroMD5(const uint8_t* md5) {
    if (md5 == nullptr) {
        return true;
    }
    for (int i = 0; i < 16; ++i) {
        if (md5[i] != 0) {
            return false;
        }
    }
    return true;
}

std::string BasePathSetting() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().basePath;
}

bool IsRegularFileAt(const std::string& path, char* diskPath) {
    if (!File::IsRegularFile(path.c_str())) {
        return false;
    }
    if (diskPath != nullptr) {
        String::Copy(diskPath, path.c_str(), kDiskPathBytes);
    }
    return true;
}

std::string JoinDisk(const std::string& base, const char* tail) {
    char joined[kDiskPathBytes];
    File::Join(joined, sizeof joined, base.c_str(), tail);
    return DiskFormOfName(joined);
}

// Shared by the archives of one GetFileBlockEntry call. Directory archives without a prefix would
// all test the same path, so one miss answers for the rest.
struct SearchState {
    bool directoryMissWithoutPrefix = false;
};

uint32_t BlockCount(const VellioArchive* a) {
    return a->betTable != nullptr ? a->betTable->entryCount : static_cast<uint32_t>(a->blockTable.size());
}

// Looks for the name in one archive, whose reference and lock the caller holds. The block and
// entry are written only on a table hit, the disk path only on a disk hit.
int SearchArchive(VellioArchive* a, const char* name, const uint8_t* md5, uint32_t flags, int64_t expectedSize,
                  uint32_t* outBlock, BlockEntry* outEntry, char* diskPath, SearchState* state) {
    if (!(flags & LOOKUP_ALL_ARCHIVES) && (a->openCount <= 0 || a->searchExclusion > 0)) {
        return LOOKUP_NOT_FOUND;
    }
    const bool prefixed = !a->basePath.empty();
    std::string joined;
    if (prefixed) {
        joined = a->basePath;
        if (!File::IsSeparator(joined.back())) {
            joined += '\\';
        }
        // Leading separators go, so the name cannot double the one before it: base path "Data" and
        // name "/Maps/a.txt" give "Data\Maps/a.txt".
        while (File::IsSeparator(*name)) {
            ++name;
        }
        joined += name;
    }
    // Without a prefix the name is looked up as it is, with no copy.
    const char* lookup = prefixed ? joined.c_str() : name;
    const bool directory = a->file == nullptr && a->parentHandle == 0;
    if (directory) {
        if (!prefixed && state->directoryMissWithoutPrefix) {
            return LOOKUP_NOT_FOUND;
        }
        if (!IsSafeRelativeName(name)) {
            FailArchive(VFILE_ERROR_BAD_PATHNAME, "GetFileBlockEntry - VFILE_ERROR_BAD_PATHNAME - %s", name);
            return LOOKUP_NOT_FOUND;
        }
        if (IsRegularFileAt(DiskFormOfName(lookup), diskPath)) {
            return LOOKUP_DIRECTORY_ARCHIVE;
        }
        if (!prefixed) {
            state->directoryMissWithoutPrefix = true;
        }
        return LOOKUP_NOT_FOUND;
    }
    // A loose file at the prefixed path beats this archive's own entry, but not a hit in an
    // archive searched earlier.
    if (prefixed && (flags & LOOKUP_DISK_NAME) && IsSafeRelativeName(joined.c_str()) &&
        IsRegularFileAt(JoinDisk(BasePathSetting(), joined.c_str()), diskPath)) {
        return LOOKUP_ON_DISK;
    }
    VellioArchive* tables = TableOwner(a);
    if (tables == nullptr || !InitializeTables(a)) {
        return LOOKUP_NOT_FOUND;
    }
    // The caller holds the archive's own lock; a view's tables are its
    // parent's, which is locked too.
    ArchiveLock lock(tables != a ? tables->handle : 0);
    uint32_t block = kHetNotFound;
    // The hash table is preferred; the HET table is asked only when there is no hash table.
    if (tables->hashTable.empty() && tables->hetTable != nullptr) {
        block = HetLookupName(tables->hetTable.get(), lookup, tables->betTable.get());
    } else {
        const int64_t i = FindHashEntry(tables, lookup, true);
        if (i >= 0) {
            block = tables->hashTable[static_cast<std::size_t>(i)].blockIndex;
        }
    }
    // Also covers a hash slot whose block index lies past the table, which would otherwise be used
    // to read an entry that does not exist.
    if (block == kHetNotFound || block >= BlockCount(tables)) {
        return LOOKUP_NOT_FOUND;
    }
    const BlockEntry e = GetBlockEntry(tables, block);
    // An entry that fails one of these tests counts as not found, so the walk goes on to the next
    // archive. Deletion markers face the same tests: with an MD5 or size given, a marker that
    // differs hides nothing.
    if ((!IsZeroMD5(md5) && std::memcmp(md5, e.md5, 16) != 0) || !(e.flags & BLOCK_FLAG_EXISTS) ||
        (expectedSize >= 0 && e.storedSize != static_cast<uint64_t>(expectedSize))) {
        return LOOKUP_NOT_FOUND;
    }
    *outBlock = block;
    *outEntry = e;
    return (e.flags & BLOCK_FLAG_DELETE_MARKER) ? LOOKUP_DELETE_MARKER : LOOKUP_IN_ARCHIVE;
}

}  // namespace

VellioArchive* TableOwner(VellioArchive* archive) {
    if (archive == nullptr || archive->parentHandle == 0) {
        return archive;
    }
    // Takes no counted reference, so the result must not be given to ReleaseArchivePtr, and
    // callers have to expect null for the parent.
    return GetArchivePtr(archive->parentHandle, false);
}

bool ProbeDisk(uint32_t flags, const char* name, char* diskPath) {
    if (name == nullptr || name[0] == 0) {
        return false;
    }
    // The base name is tried first: with both flags, "Maps/a.txt" is sought as "a.txt" under the
    // base path and then as "Maps/a.txt".
    if (flags & LOOKUP_DISK_BASE_NAME) {
        const char* slash = std::max(std::strrchr(name, '/'), std::strrchr(name, '\\'));
        const char* base = slash != nullptr ? slash + 1 : name;
        if (base[0] != 0 && IsRegularFileAt(JoinDisk(BasePathSetting(), base), diskPath)) {
            return true;
        }
    }
    if (flags & LOOKUP_DISK_NAME) {
        const std::string path = File::IsAbsolute(name) ? DiskFormOfName(name) : JoinDisk(BasePathSetting(), name);
        if (IsRegularFileAt(path, diskPath)) {
            return true;
        }
    }
    return false;
}

std::size_t SnapshotOpenArchives(HVARCHIVE* out, std::size_t capacity) {
    ArchiveManager& m = GetArchiveManager();
    std::size_t n = 0;
    for (int i = 0; i < kSlotCount && n < capacity; ++i) {
        const HVARCHIVE h = m.slots[i].handle.load();
        if (h != 0) {
            out[n++] = h;
        }
    }
    // A handle carries the priority in its high bits and then the open serial, so descending order
    // is the search order. A capacity below the number of open archives cuts the set in slot
    // order, before sorting; pass kSlotCount for a full list.
    std::sort(out, out + n, std::greater<HVARCHIVE>());
    return n;
}

int GetFileBlockEntry(HVARCHIVE handle, const char* name, const uint8_t* md5, uint32_t flags, HVARCHIVE* outHandle,
                      VellioArchive** outArchive, uint32_t* outBlock, char* diskPath, int64_t expectedStoredSize,
                      BlockEntry* outEntry) {
    if (outHandle != nullptr) {
        *outHandle = 0;
    }
    if (outArchive != nullptr) {
        *outArchive = nullptr;
    }
    if (outBlock != nullptr) {
        *outBlock = 0xFFFFFFFFu;
    }
    if (diskPath != nullptr) {
        diskPath[0] = 0;
    }
    if (name == nullptr) {
        return LOOKUP_NOT_FOUND;
    }
    // A dead handle fails before the disk probe, so a matching file on disk does not rescue the
    // call.
    if (handle != 0) {
        VellioArchive* given = GetArchivePtr(handle, false);
        if (given == nullptr) {
            RecordArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return LOOKUP_NOT_FOUND;
        }
    }
    if ((flags & (LOOKUP_DISK_NAME | LOOKUP_DISK_BASE_NAME)) && ProbeDisk(flags, name, diskPath)) {
        return LOOKUP_ON_DISK;
    }
    if (flags & LOOKUP_NO_ARCHIVES) {
        return LOOKUP_NOT_FOUND;
    }
    HVARCHIVE order[kSlotCount];
    std::size_t count = 0;
    if (handle == 0 || (flags & LOOKUP_AFTER_ARCHIVE)) {
        count = SnapshotOpenArchives(order, kSlotCount);
        if (handle != 0) {
            // Drops the given archive and those before it: from 50, 40, 30 and handle 40, at is 1,
            // 30 moves to the front and count becomes 1.
            const std::size_t at = static_cast<std::size_t>(std::find(order, order + count, handle) - order);
            if (at < count) {
                std::copy(order + at + 1, order + count, order);
                count -= at + 1;
            }
        }
    } else {
        order[count++] = handle;
    }
    SearchState state;
    for (std::size_t i = 0; i < count; ++i) {
        VellioArchive* a = GetArchivePtr(order[i], true);
        if (a == nullptr) {
            continue;
        }
        uint32_t block = 0xFFFFFFFFu;
        BlockEntry entry;
        // The inner scope ends the lock before ReleaseArchivePtr gives up the reference that keeps
        // the mutex alive.
        int result;
        {
            // `a` is held by the reference just taken.
            std::lock_guard<Lock::RMutex> lock(a->mutex);
            result = SearchArchive(a, name, md5, flags, expectedStoredSize, &block, &entry, diskPath, &state);
        }
        if (result == LOOKUP_NOT_FOUND) {
            ReleaseArchivePtr(a);
            continue;
        }
        if (result == LOOKUP_ON_DISK) {
            ReleaseArchivePtr(a);
            return result;
        }
        if (outHandle != nullptr) {
            *outHandle = order[i];
        }
        // For a deletion marker the block index stays 0xFFFFFFFF and the entry untouched; the
        // handle and archive are still reported.
        if (outBlock != nullptr && result == LOOKUP_IN_ARCHIVE) {
            *outBlock = block;
        }
        if (outEntry != nullptr && result == LOOKUP_IN_ARCHIVE) {
            *outEntry = entry;
        }
        if (outArchive != nullptr) {
            *outArchive = a;
        } else {
            ReleaseArchivePtr(a);
        }
        return result;
    }
    return LOOKUP_NOT_FOUND;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

int VFileFindFile(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, VellioArchive** outArchive,
                  uint32_t* outBlock, char* diskPath, int64_t expectedStoredSize) {
    const int r = GetFileBlockEntry(archive, name, md5, flags, nullptr, outArchive, outBlock, diskPath,
                                    expectedStoredSize);
    // The reference that came with the marker is given back here, because a caller told not found
    // would not release it.
    if (r == LOOKUP_DELETE_MARKER) {
        if (outArchive != nullptr && *outArchive != nullptr) {
            ReleaseArchivePtr(*outArchive);
            *outArchive = nullptr;
        }
        return LOOKUP_NOT_FOUND;
    }
    return r;
}

bool VFileGetFileBlockInfo(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags,
                           HVARCHIVE* outHandle, VellioArchive** outArchive, BlockEntry* outEntry) {
    VellioArchive* found = nullptr;
    uint32_t block = 0;
    const int r = GetFileBlockEntry(archive, name, md5, flags, outHandle, &found, &block, nullptr, -1);
    // Files of directory archives and deletion markers fail here too, yet outHandle may already
    // name their archive.
    if (r != LOOKUP_IN_ARCHIVE) {
        if (found != nullptr) {
            ReleaseArchivePtr(found);
        }
        if (outArchive != nullptr) {
            *outArchive = nullptr;
        }
        return false;
    }
    if (outEntry != nullptr) {
        VellioArchive* tables = TableOwner(found);
        ArchiveLock lock(tables->handle);
        *outEntry = GetBlockEntry(tables, block);
    }
    if (outArchive != nullptr) {
        *outArchive = found;
    } else {
        ReleaseArchivePtr(found);
    }
    return true;
}

bool VFileCompareFileLocations(const char* name1, const char* name2) {
    HVARCHIVE h1 = 0;
    HVARCHIVE h2 = 0;
    // No flags means no disk probe, and the raw result counts a deletion marker as found. Two
    // names in the same archive compare false.
    const int r1 = GetFileBlockEntry(0, name1, nullptr, 0, &h1, nullptr, nullptr, nullptr, -1);
    if (r1 == LOOKUP_NOT_FOUND) {
        return false;
    }
    const int r2 = GetFileBlockEntry(0, name2, nullptr, 0, &h2, nullptr, nullptr, nullptr, -1);
    if (r2 == LOOKUP_NOT_FOUND) {
        return true;
    }
    // Priority in the high bits, then the serial: one signed comparison.
    return static_cast<int64_t>(h1 >> 8) > static_cast<int64_t>(h2 >> 8);
}

std::size_t VFileListOpenArchives(HVARCHIVE* out, std::size_t capacity) { return SnapshotOpenArchives(out, capacity); }

HVARCHIVE VFileGetNextArchive(HVARCHIVE archive) {
    HVARCHIVE all[kSlotCount];
    const std::size_t n = SnapshotOpenArchives(all, kSlotCount);
    for (std::size_t i = 0; i < n; ++i) {
        // Compared by value, not looked up, so a walk goes on even when the given archive has been
        // closed: with 50, 40, 30 open, 0 gives 50, 40 gives 30 and 30 gives 0.
        if (archive == 0 || all[i] < archive) {
            return all[i];
        }
    }
    return 0;
}
