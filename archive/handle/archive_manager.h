// ArchiveManager: the process-wide table of 256 handle slots through which
// every open archive is reached, and the reference counting by which an
// archive outlives every caller that still uses it.
//
// A slot's count says its state: 0 free; kSlotBusy (negative) being claimed
// or destroyed; positive in use (1 for the open reference, plus one per
// GetArchivePtr reference and per open view). The slot's closed word is
// 0x80000000 once VFileCloseArchive ran. The release that drops the last
// reference runs the archive's close hook and destroys it, on whichever
// thread that is; during that destruction the same thread may still take
// references on the archive (the close hook uses its own handle).
//
// Thread safety: counts and closed words change only by atomic add and
// compare-and-swap, so GetArchivePtr takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/handle/archive_handle.h"
#include "archive/handle/vellio_archive.h"

namespace Valdrex {
namespace Vellio {

constexpr int kSlotCount = 256;
constexpr int32_t kSlotBusy = static_cast<int32_t>(0xdead8000u);
constexpr int32_t kSlotClosed = static_cast<int32_t>(0x80000000u);

struct ArchiveSlot {
    std::atomic<uint64_t> handle{0};  // both words in one atomic, read untorn
    std::atomic<VellioArchive*> archive{nullptr};
    std::atomic<int32_t> refs{0};
    std::atomic<int32_t> closed{0};
};

struct ArchiveManager {
    ArchiveSlot slots[kSlotCount];
    std::atomic<uint32_t> nextSlot{0};
};

// The manager, built once on first use.
ArchiveManager& GetArchiveManager();

// The archive of the handle or null; with `takeReference` one more slot
// reference (give it back with ReleaseArchivePtr). A handle that names no
// archive records "GetArchivePtr - VFILE_ERROR_INVALID_HANDLE" and sets
// last error 6; handle 0 records nothing.
VellioArchive* GetArchivePtr(HVARCHIVE handle, bool takeReference);

// Drops one reference; the last one destroys the archive. Answers the
// close hook's result on destruction, else true.
bool ReleaseArchivePtr(VellioArchive* archive);

// Puts the archive into a free slot with one (open) reference and gives it
// its handle (0 when its priority is out of range). False when all 256
// slots are in use; the caller records 2201.
bool ClaimArchiveSlot(ArchiveManager& manager, VellioArchive* archive, uint32_t* outSlot);

int32_t AddArchiveRef(VellioArchive* archive);
void AddArchiveOpenRef(VellioArchive* archive, bool alsoReference);
bool ReleaseArchiveOpenRef(VellioArchive* archive);
bool IsArchiveInUse(VellioArchive* archive);

// Registers a new archive object: claims a slot (recording "Out of Archive
// Handles", thread error code 2201, when none is free), counts the open
// reference and answers the handle; on failure the object is deleted and
// the answer is 0.
HVARCHIVE RegisterArchive(VellioArchive* archive);

// For tests: the slot's reference count.
int32_t SlotReferenceCount(uint32_t slot);

}  // namespace Vellio
}  // namespace Valdrex

bool VFileCloseArchive(HVARCHIVE handle);

namespace Valdrex {
namespace Using {
class Registry;
}
namespace Vellio {

// Enters the library in the use registry as "Valdrex::Vellio" with its
// shutdown (the event pool ends), depending on "Valdrex::Memory",
// "Valdrex::File", "Valdrex::ThreadLocalStorage" and
// "System_Vellio::IOStackManager", which therefore shut down after it; and
// "Valdrex::ThreadLocalStorage" on "Valdrex::Memory". Adds no use of its
// own: the core's registration holds the library's. Run at static
// initialisation for the process's registry.
bool RegisterVellioGlobalUse(Using::Registry& registry);
bool RegisterVellioGlobalUse();

}  // namespace Vellio
}  // namespace Valdrex

// Ends the workers of the library's event-thread pool (the pool starts
// afresh on its next use) and frees the calling thread's codec arena.
// Archives still open are left as they are.
void VFileShutdown();
