#include "archive/handle/archive_manager.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/backup/write_session_lock.h"
#include "archive/compress/codec_arena.h"
#include "archive/handle/vellio_archive.h"
#include "core/file/file_types.h"

#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "core/lock/mutex.h"
#include "core/using/core_init.h"
#include "core/using/using.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

// The slots whose archives this thread is destroying: only the destroying
// thread (its close hook) may still take references on such an archive.
thread_local std::vector<uint32_t> t_destroying;

bool DestroyingOnThisThread(uint32_t slot) {
    return std::find(t_destroying.begin(), t_destroying.end(), slot) != t_destroying.end();
}

ArchiveSlot& SlotOf(VellioArchive* archive) {
    return GetArchiveManager().slots[HandleSlot(archive->handle)];
}

void WriteArchiveLog(const VellioArchive* archive) {
    char path[kSettingPathBytes];
    {
        Lock::AutoLock lock(GetSettingsMutex());
        std::memcpy(path, GetArchiveSettings().archiveLogPath, sizeof path);
    }
    if (path[0] == 0) {
        return;
    }
    FILE* log = std::fopen(path, "a");
    if (log == nullptr) {
        return;
    }
    std::fprintf(log, "Deleting archive '%s'\n", archive->name.c_str());
    void* frames[17];
    const int count = backtrace(frames, 17);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 1; i < count; ++i) {  // the innermost frame is this function
        std::fprintf(log, "%s\n", symbols != nullptr ? symbols[i] : "?");
    }
    std::free(symbols);
    std::fprintf(log, "--------------------------\n");
    std::fclose(log);
}

// The last reference of the slot's archive is gone: the slot holds
// kSlotBusy. Runs the close hook and frees the archive and the slot.
bool DestroySlotArchive(ArchiveSlot& slot, VellioArchive* archive) {
    t_destroying.push_back(HandleSlot(archive->handle));
    // A prepared archive whose changes were written no longer needs its
    // write-cache backup. When writing failed (or the changes were
    // discarded) the backup stays: the next opening rolls the archive back
    // instead of finding it half-written.
    std::string backupOf;
    if (archive->closeHook != nullptr && archive->DataFile() != nullptr &&
        archive->DataFile()->coreFile != nullptr && archive->DataFile()->coreFile->path != nullptr) {
        backupOf = archive->DataFile()->coreFile->path;
    }
    bool result = archive->closeHook != nullptr ? archive->closeHook(archive) : true;
    const bool written = !backupOf.empty() && result;
    if (archive->signingKey != nullptr) {
        if (archive->signingKeyDestructor != nullptr) {
            archive->signingKeyDestructor(archive->signingKey);
        }
        archive->signingKey = nullptr;
        result = false;  // an archive that carried a signing key reports its end as false
    }
    if (archive->parentHandle != 0) {
        VellioArchive* parent = GetArchivePtr(archive->parentHandle, false);
        result = parent != nullptr ? ReleaseArchivePtr(parent) : false;
    }
    t_destroying.pop_back();
    WriteArchiveLog(archive);

    // The session's lock outlives the object until the backup is gone: an
    // opening in between would roll the written archive back.
    int sessionLock = archive->sessionLock;
    archive->sessionLock = -1;
    slot.archive.store(nullptr);
    delete archive;  // releases the data file first
    if (written) {
        DeleteWriteCacheBackup(backupOf.c_str());
    }
    ReleaseWriteSessionLock(&sessionLock);
    slot.closed.store(0);
    slot.handle.store(0);
    // Back from the marker to 0, keeping any increment made meanwhile by a
    // GetArchivePtr that is about to give it back.
    slot.refs.fetch_sub(kSlotBusy);
    return result;
}

// Drops one reference of the slot, whatever archive it now holds.
bool ReleaseSlot(ArchiveSlot& slot) {
    for (;;) {
        int32_t c = slot.refs.load();
        if (c < 0) {
            // Nested release during a destruction, or the undo of a failed
            // GetArchivePtr on a slot being destroyed.
            slot.refs.fetch_sub(1);
            return true;
        }
        if (c == 0) {
            return true;  // nothing held
        }
        if (c == 1) {
            if (!slot.refs.compare_exchange_weak(c, kSlotBusy)) {
                continue;
            }
            VellioArchive* archive = slot.archive.load();
            if (archive == nullptr) {
                slot.refs.fetch_sub(kSlotBusy);
                return true;
            }
            return DestroySlotArchive(slot, archive);
        }
        if (slot.refs.compare_exchange_weak(c, c - 1)) {
            return true;
        }
    }
}

void InvalidHandle() {
    FailArchive(VFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - VFILE_ERROR_INVALID_HANDLE");
}

}  // namespace

ArchiveManager& GetArchiveManager() {
    static ArchiveManager* manager = [] {
        GetArchiveSettings();  // the settings come with the manager
        return new ArchiveManager;
    }();
    return *manager;
}

VellioArchive* GetArchivePtr(HVARCHIVE handle, bool takeReference) {
    if (handle == 0) {
        return nullptr;
    }
    ArchiveSlot& slot = GetArchiveManager().slots[HandleSlot(handle)];
    if (slot.handle.load() != handle) {
        InvalidHandle();
        return nullptr;
    }
    if (!takeReference) {
        VellioArchive* archive = slot.archive.load();
        if (archive == nullptr) {
            InvalidHandle();
        }
        return archive;
    }
    const int32_t count = slot.refs.fetch_add(1) + 1;
    if (count < 0) {
        if (DestroyingOnThisThread(HandleSlot(handle))) {
            VellioArchive* archive = slot.archive.load();
            if (archive != nullptr && slot.handle.load() == handle) {
                return archive;
            }
        }
        slot.refs.fetch_sub(1);
        InvalidHandle();
        return nullptr;
    }
    if (slot.handle.load() != handle || slot.archive.load() == nullptr) {
        // Given back on the slot it was taken on: the slot may hold another
        // archive by now, whose last reference this may be.
        ReleaseSlot(slot);
        InvalidHandle();
        return nullptr;
    }
    return slot.archive.load();
}

bool ReleaseArchivePtr(VellioArchive* archive) {
    if (archive == nullptr) {
        return false;
    }
    return ReleaseSlot(SlotOf(archive));
}

bool ClaimArchiveSlot(ArchiveManager& manager, VellioArchive* archive, uint32_t* outSlot) {
    for (int attempt = 0; attempt < kSlotCount; ++attempt) {
        const uint32_t index = (manager.nextSlot.fetch_add(1) + 1) & 0xFF;
        ArchiveSlot& slot = manager.slots[index];
        int32_t expected = 0;
        if (slot.refs.load() != 0 || !slot.refs.compare_exchange_strong(expected, kSlotBusy)) {
            continue;
        }
        slot.archive.store(archive);
        archive->handle = MakeArchiveHandle(index, archive->serial, archive->priority);
        slot.closed.store(0);
        slot.handle.store(archive->handle);
        // From the marker to 1, keeping increments of racing lookups.
        slot.refs.fetch_add(1 - kSlotBusy);
        *outSlot = index;
        return true;
    }
    return false;
}

int32_t AddArchiveRef(VellioArchive* archive) { return SlotOf(archive).refs.fetch_add(1) + 1; }

void AddArchiveOpenRef(VellioArchive* archive, bool alsoReference) {
    {
        Lock::AutoLock lock(archive->mutex);
        ++archive->openCount;
    }
    if (alsoReference) {
        AddArchiveRef(archive);
    }
}

bool ReleaseArchiveOpenRef(VellioArchive* archive) {
    {
        Lock::AutoLock lock(archive->mutex);
        --archive->openCount;
    }
    return ReleaseArchivePtr(archive);
}

bool IsArchiveInUse(VellioArchive* archive) {
    return archive->openCount != 0 || SlotOf(archive).refs.load() > 0;
}

HVARCHIVE RegisterArchive(VellioArchive* archive) {
    uint32_t slot = 0;
    if (!ClaimArchiveSlot(GetArchiveManager(), archive, &slot)) {
        SetThreadErrorCode(VFILE_ERROR_OUT_OF_HANDLES);
        RecordArchiveError(VFILE_ERROR_OUT_OF_HANDLES, "Out of Archive Handles");
        delete archive;
        return 0;
    }
    if (archive->handle == 0) {
        // A priority outside 0..0xFFFF: unreachable, so not kept.
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "RegisterArchive - VFILE_ERROR_INVALID_PARAMETER - priority %d",
                    archive->priority);
        ArchiveSlot& s = GetArchiveManager().slots[slot];
        int32_t one = 1;
        if (s.refs.compare_exchange_strong(one, kSlotBusy)) {
            DestroySlotArchive(s, archive);
        }
        return 0;
    }
    archive->openCount = 1;
    return archive->handle;
}

int32_t SlotReferenceCount(uint32_t slot) { return GetArchiveManager().slots[slot & 0xFF].refs.load(); }

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex::Vellio;

bool VFileCloseArchive(HVARCHIVE handle) {
    VellioArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        return false;
    }
    ArchiveSlot& slot = GetArchiveManager().slots[HandleSlot(handle)];
    int32_t closed = slot.closed.load();
    while (closed >= 0) {
        if (slot.closed.compare_exchange_weak(closed, kSlotClosed)) {
            {
                Valdrex::Lock::AutoLock lock(archive->mutex);
                --archive->openCount;
            }
            const bool first = ReleaseArchivePtr(archive);
            const bool second = ReleaseArchivePtr(archive);
            return first && second;
        }
    }
    SetThreadErrorCode(VFILE_ERROR_INVALID_HANDLE);
    RecordArchiveError(VFILE_ERROR_INVALID_HANDLE, "VFileCloseArchive - Stale Archive Handle - %s",
                       archive->name.c_str());
    return ReleaseArchivePtr(archive);
}

void VFileShutdown() {
    Valdrex::Thread::EventThreadPool& pool = GetArchiveEventPool();
    pool.Destroy();
    pool.Init();
    System_VComp::VCompFreeThreadArena();
}

namespace {

// The library's shutdown, run by the use registry at exit: the manager's
// event pool ends; archives still open are left to the process's end.
void ShutdownVellio() { Valdrex::Vellio::GetArchiveEventPool().Destroy(); }

}  // namespace

namespace Valdrex {
namespace Vellio {

bool RegisterVellioGlobalUse(Using::Registry& registry) {
    using namespace CoreInit;
    // Links are made once per pair, so running after the core's own
    // registration of the same entries counts nothing twice.
    bool ok = registry.SetShutdownCallback(kVellio, &ShutdownVellio);
    for (const char* dependency : {kMemory, kFile, kThreadLocalStorage, kIOStackManager}) {
        ok = registry.AddDependency(kVellio, dependency) && ok;
    }
    return registry.AddDependency(kThreadLocalStorage, kMemory) && ok;
}

bool RegisterVellioGlobalUse() { return RegisterVellioGlobalUse(Using::Global()); }

namespace {

const bool g_vellioRegistered = RegisterVellioGlobalUse();

}  // namespace

}  // namespace Vellio
}  // namespace Valdrex
