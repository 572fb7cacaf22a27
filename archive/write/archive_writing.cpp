#include "archive/write/archive_writing.h"

#include "archive/backup/write_cache_backup.h"
#include "archive/backup/write_session_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/io_layer.h"
#include "archive/table/archive_tables.h"
#include "archive/table/table_loader.h"
#include "archive/table/table_writer.h"
#include "archive/write/space_allocator.h"
#include "core/file/file_api.h"

#include <algorithm>
#include <mutex>

namespace Valdrex {
namespace Vellio {

bool IsPreparedForWriting(const VellioArchive* archive) { return archive->closeHook != nullptr; }

namespace {

// Another opening may still load any byte of the file as its tables (read
// before this session) name them: a deleted file, a freed gap, the old
// special files and tables. The session keeps every one of them and writes
// behind the file's end; what it frees is the next session's.
void AppendBehindTheFile(VellioArchive* archive) {
    File::FileInfo info;
    const ArchiveFile* data = archive->DataFile();
    const uint64_t size = data != nullptr && data->coreFile != nullptr && File::GetInfo(data->coreFile, &info) &&
                                  info.size > 0
                              ? static_cast<uint64_t>(info.size)
                              : 0;
    const uint64_t end = size > archive->headerOffset ? size - archive->headerOffset : 0;
    {
        std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
        archive->sessionKept.assign(1, {0, std::max(end, archive->appendPosition)});
        archive->appendPosition = std::max(archive->appendPosition, end);
    }
    RebuildFreeSpace(archive);
}

}  // namespace

bool PrepareArchiveForWriting(VellioArchive* archive) {
    if (archive->file == nullptr || IsPreparedForWriting(archive)) {
        return true;
    }
    if (!(archive->openFlags & ARCHIVE_OPEN_WRITE) || !InitializeTables(archive)) {
        return false;
    }
    // Before the first change: an interrupted change is rolled back from
    // the backup at the next opening, and no opening rolls back a session
    // that still runs. Without a backup the change only goes on when the
    // caller asked for that.
    if (!BeginWriteSession(archive, "PrepareArchiveForWriting")) {
        return false;
    }
    // Below the backup's tail only the old bytes themselves can bring a
    // file back; the session leaves them where they are.
    KeepSessionStartRanges(archive, WriteCacheTailStart(archive), SignatureBlockFollows(archive));
    ComputeAppendPosition(archive, archive->HeaderSize());
    AcquireNameList(archive);
    for (const char* special : {"(attributes)", "(signature)", "(listfile)"}) {
        DeleteEntryByName(archive, special);
    }
    // Room behind the last live file (the special files, a file freed by the
    // last session) is the append position's now.
    RecomputeAppendPosition(archive, archive->HeaderSize());
    if (archive->readersMayLoad) {
        AppendBehindTheFile(archive);
    }
    uint8_t zero[4] = {};
    IORequest request;
    request.code = IO_WRITE;
    request.buffer = zero;
    request.offset = 0;
    request.length = sizeof zero;
    if (!InvokeIO(archive->DataFile(), &request)) {
        ReleaseNameList(archive);
        return false;
    }
    archive->closeHook = WriteArchiveChanges;
    return true;
}

bool DeleteHashSlot(VellioArchive* archive, int64_t slot) {
    HashTable& table = archive->hashTable;
    if (slot < 0 || static_cast<std::size_t>(slot) >= table.size() || !table[static_cast<std::size_t>(slot)].IsUsed()) {
        return false;
    }
    HashEntry& entry = table[static_cast<std::size_t>(slot)];
    const uint32_t block = entry.blockIndex;
    auto& names = archive->nameList;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].blockIndex == block) {
            names[i] = names.back();
            names.pop_back();
            break;
        }
    }
    const std::size_t next = (static_cast<std::size_t>(slot) + 1) & (table.size() - 1);
    entry.blockIndex = table[next].IsEmpty() ? kHashEntryEmpty : kHashEntryDeleted;
    BlockEntry e = GetBlockEntry(archive, block);
    {
        std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
        // Room at the end goes back to the append position unless the
        // session keeps it: the old tables name it until the close.
        if (archive->appendPosition != ~0ull &&
            e.position + PhysicalSize(archive, e.storedSize) == archive->appendPosition &&
            !SessionKeepsAny(archive, e.position, archive->appendPosition)) {
            archive->appendPosition = e.position;
            e.storedSize = 0;
            e.fileSize = 0;
        }
    }
    e.flags &= ~BLOCK_FLAG_EXISTS;
    SetBlockEntry(archive, block, e);
    return true;
}

bool DeleteEntryByName(VellioArchive* archive, const char* name) {
    return DeleteHashSlot(archive, FindHashEntry(archive, name, false));
}

void AddListedName(VellioArchive* archive, const char* name, uint32_t blockIndex) {
    archive->namePool.emplace_back(name);
    archive->nameList.push_back({archive->namePool.back().c_str(), blockIndex});
}

}  // namespace Vellio
}  // namespace Valdrex
