/*
 * Maps a file name or an open file to the span its stored bytes and MD5s occupy in an archive's
 * core file, and uses that span to query, count or request data. A lookup fills a FileLocation;
 * the locality check then walks from a delta to its base by rewriting that location, while
 * requests hand the same step function to MakeLocationLocal. A delta's own span must be local
 * before its base can be looked up, because finding the base opens the delta. Whether a whole
 * archive is there is decided separately, from the bitfield in memory or from the file beneath the
 * streaming layer.
 */
#include "streaming/bridge/archive_file_locality.h"

#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/delta/delta_layer.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "core/file/file_api.h"
#include "streaming/bridge/core_range_requests.h"
#include "streaming/bridge/old_version_base.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Streaming {

namespace {

constexpr uint32_t kAfterArchive = 0x1000;
constexpr uint32_t kReadPatchMetadata = 0x2000;

// Block positions count from the archive's header, which may itself lie at an offset inside the
// core file.
uint64_t SpanOffset(const FileLocation& l) { return l.headerOffset + l.block.position; }
uint64_t SpanLength(const FileLocation& l) { return PhysicalLength(l.block.storedSize, l.md5ChunkSize); }

}  // namespace

bool GetFileLocation(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, FileLocation* out) {
    if (!name || !out) return false;
    HVARCHIVE owner = 0;
    Vellio::VellioArchive* found = nullptr;
    Vellio::BlockEntry entry;
    if (!VFileGetFileBlockInfo(archive, name, md5, flags, &owner, &found, &entry)) return false;
    bool ok = false;
    if (found) {
        // The tables and data file may belong to another archive than the one found, so the header
        // offset and chunk size must come from that owner too, or the span would point at the
        // wrong bytes.
        Vellio::VellioArchive* tables = Vellio::TableOwner(found);
        Vellio::ArchiveFile* data = tables ? tables->DataFile() : nullptr;
        if (data && data->coreFile) {
            FileLocation location;
            // Searching after an archive never finds the file in it.
            location.archive = archive != 0 && !(flags & kAfterArchive) ? archive : owner;
            location.archiveFile = data->coreFile;
            location.archivePathId = PathIdOfHandle(data->coreFile);
            location.headerOffset = tables->headerOffset;
            location.md5ChunkSize = tables->Md5ChunkSize();
            location.block = entry;
            *out = location;
            ok = true;
        }
        // The lookup hands over a reference along with the pointer; it is given back whether or
        // not a core file was there.
        Vellio::ReleaseArchivePtr(found);
    }
    return ok;
}

// `out` is also filled for a file without an archive, with its own core file, although the answer
// is then false. Only a null file or `out` leaves it unwritten.
bool GetOpenFileLocation(HVFILE file, FileLocation* out) {
    Vellio::ArchiveFile* open = file ? file->file : nullptr;
    if (!open || !out) return false;
    FileLocation location;
    location.block = open->entry;
    location.archiveFile = open->coreFile;
    if (Vellio::VellioArchive* archive = open->archive) {
        location.archive = open->ownerHandle != 0 ? open->ownerHandle : archive->handle;
        Vellio::VellioArchive* tables = Vellio::TableOwner(archive);
        Vellio::ArchiveFile* data = tables ? tables->DataFile() : nullptr;
        if (data && data->coreFile) {
            location.archiveFile = data->coreFile;
            location.headerOffset = tables->headerOffset;
            location.md5ChunkSize = tables->Md5ChunkSize();
        }
    }
    location.archivePathId = PathIdOfHandle(location.archiveFile);
    *out = location;
    return open->archive != nullptr;
}

uint64_t LogicalToPhysicalArchiveOffset(HVARCHIVE archive, uint64_t n) {
    Vellio::VellioArchive* a = Vellio::GetArchivePtr(archive, true);
    if (!a) return n;
    Vellio::VellioArchive* tables = Vellio::TableOwner(a);
    const uint64_t physical = PhysicalLength(n, tables ? tables->Md5ChunkSize() : 0);
    Vellio::ReleaseArchivePtr(a);
    return physical;
}

// `location` changes only when the answer is 1; on 0 and 2 it still describes the file passed in.
int32_t NextDeltaBase(FileLocation* location, const std::string& name) {
    if (!IsDeltaLocation(location)) return 0;
    // Opened with its patch information read, the delta file knows the MD5
    // its base must have, however its patch data is stored.
    HVFILE delta = nullptr;
    const int opened =
        VFileOpenFileEx(location->archive, name.c_str(), location->block.md5, kReadPatchMetadata, &delta, nullptr, -1);
    uint8_t source[16], target[16];
    const bool known = opened == 1 && Vellio::GetDeltaMD5s(delta, source, target);
    // Closed whether or not the open succeeded. The two MD5s are already in local arrays, so the
    // lookup below does not need the delta open.
    VFileCloseFile(delta);
    // Equal MD5s would name the file as its own base, so the chain could not advance.
    if (!known || std::memcmp(source, target, 16) == 0) return 2;
    FileLocation base;
    // With this flag the base's location carries the handle of the archive that owns it, so the
    // next step searches after that archive and the chain moves on through the search order.
    if (!GetFileLocation(location->archive, name.c_str(), source, kAfterArchive, &base)) return 2;
    *location = base;
    return 1;
}

int IsArchiveFileLocal(HVARCHIVE archive, const char* name) {
    FileLocation location;
    if (!GetFileLocation(archive, name, nullptr, 0, &location)) return -1;
    const std::string text = name;
    // For a delta over a plain base, the first pass checks the delta's span and steps to the base,
    // the second checks the base's span, gets 0 from NextDeltaBase and answers 1. The span check
    // must stay ahead of that call, which reads the delta's bytes. A chain still unfinished after
    // the last level answers -1.
    for (int level = 0; level < kMaxDeltaChainLevels; ++level) {
        const int local = IsFileRangeLocal(location.archiveFile, SpanOffset(location), SpanLength(location));
        if (local != 1) return local;
        switch (NextDeltaBase(&location, text)) {
        case 0: return 1;
        case 1: continue;
        default: return -1;
        }
    }
    return -1;
}

// The streaming test comes before the lookup, so without streaming even an unknown name answers 1
// and not -1.
int IsNamedFileLocal(const char* name) {
    if (!IsStreamingInitialized()) return 1;
    return IsArchiveFileLocal(0, name);
}

int IsArchiveHandleFileLocal(HVARCHIVE archive, const char* name) {
    if (!IsStreamingInitialized()) return 1;
    return IsArchiveFileLocal(archive, name);
}

// When the lookup fails, `status` is not written; the return value and, if asynchronous, the
// callback carry the failure.
bool MakeArchiveFileLocal(HVARCHIVE archive, const char* name, bool synchronous, StreamingRequestStatus* status,
                          CompletionCallback* callback, int32_t userValue) {
    FileLocation location;
    if (!GetFileLocation(archive, name, nullptr, 0, &location)) {
        // Every answer reaches an asynchronous caller's callback, once.
        if (!synchronous) TellCallback(callback, false);
        return false;
    }
    return MakeLocationLocal(location, synchronous, name, status, callback, userValue, &NextDeltaBase);
}

bool MakeFileLocal(const char* name, bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                   int32_t userValue) {
    return MakeArchiveFileLocal(0, name, synchronous, status, callback, userValue);
}

// A null or loose file also answers true. Past the first test `file` and its inner file are known
// to be non-null, which the use of the name below relies on.
bool MakeOpenFileLocal(HVFILE file, bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                       int32_t userValue) {
    FileLocation location;
    if (!GetOpenFileLocation(file, &location) || !location.archiveFile || location.block.storedSize == 0) {
        // Nothing to request: done, and an asynchronous caller is told so.
        if (!synchronous) TellCallback(callback, true);
        return true;
    }
    return MakeLocationLocal(location, synchronous, file->file->name, status, callback, userValue, &NextDeltaBase);
}

// The counts are added to `local` and `total`, so the caller sets them first and may sum several
// ranges.
bool GetArchiveFileLocalAmounts(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length,
                                uint64_t* local, uint64_t* total) {
    FileLocation location;
    if (!GetFileLocation(archive, name, nullptr, 0, &location)) return false;
    // The MD5s follow the stored bytes: a range needs the bytes and the MD5s of its chunks.
    CoreRanges ranges;
    if (!StoredRangeToCore(location, offset, length, &ranges)) return false;
    CountCoreRanges(location.archiveFile, ranges, local, total);
    return true;
}

bool IsNamedFileRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length) {
    uint64_t local = 0, total = 0;
    if (!GetArchiveFileLocalAmounts(archive, name, offset, length, &local, &total)) return false;
    // When nothing is counted both stay 0 and the range passes as local.
    return local >= total;
}

// An archive opened for writing skips the bitfield in memory and is judged by its length alone.
bool IsArchiveComplete(HVARCHIVE archive) {
    Vellio::VellioArchive* a = Vellio::GetArchivePtr(archive, true);
    if (!a) return false;
    const uint64_t size = a->archiveEnd;
    const bool writable = (a->openFlags & Vellio::ARCHIVE_OPEN_WRITE) != 0;
    Vellio::VellioArchive* tables = Vellio::TableOwner(a);
    Vellio::ArchiveFile* data = tables ? tables->DataFile() : nullptr;
    File::FileHandle* core = data ? data->coreFile : nullptr;
    if (!writable && core && !LacksPartialFile(core)) {
        // Streamed in this process: the bitfield in memory is current, its
        // copy on disk is written only from time to time.
        const bool complete = IsFileRangeLocal(core, 0, size) == 1;
        Vellio::ReleaseArchivePtr(a);
        return complete;
    }
    // The file's own length, beneath the streaming layer: through it a
    // partial file looks exactly as long as its data.
    Storage::LowerStack stack;
    File::FileHandle* handle = Storage::StackOpen(stack.get(), a->name.c_str(), File::OPEN_READ | File::OPEN_EXISTING, 0);
    int64_t length = handle ? Storage::StackLength(stack.get(), handle) : -1;
    // Without a handle from the lower stack only the length is known, so a longer file then counts
    // as complete only if writable.
    if (!handle && a->file) length = VFileGetFileSize(a->file);
    bool complete = false;
    // For an archive of 1000 bytes, a length of 1000 is complete, 999 is not, and 1200 needs its
    // tail checked. The sign is tested before the cast, since -1 would become a huge length.
    if (length >= 0 && static_cast<uint64_t>(length) == size) {
        complete = true;
    } else if (length >= 0 && static_cast<uint64_t>(length) > size) {
        // A bitfield and trailer follow the data and say whether every chunk is there.
        complete = writable || (handle && Storage::IsPartialTailComplete(stack.get(), handle, size,
                                                                          static_cast<uint64_t>(length)));
    }
    // The tail check reads through this handle and the open used the archive's name, so both are
    // released last.
    if (handle) Storage::StackClose(stack.get(), handle);
    Vellio::ReleaseArchivePtr(a);
    return complete;
}

}  // namespace Streaming
}  // namespace Valdrex
