/*
 * Lets processes that stream the same file keep its presence bits in one shared-memory segment,
 * and falls back to the caller's private bitfield when no segment can be had. OpenShared joins a
 * segment: under a lock kept in the header it drops dead processes, records its own pid, counts
 * the use and decides whether the bits must be seeded. The bitfield it returns carries
 * ReleaseSharedSegment as its release callback, which takes the use back and unlinks the name once
 * nobody is left.
 */
#include "streaming/partial/shared_locality_factory.h"

#include "core/file/file_api.h"
#include "core/memory/shared_memory.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Valdrex {
namespace Storage {

namespace {

constexpr int kSlots = 64;

struct Header {
    int32_t* owner;
    int32_t* users;
    int32_t* slots;
};

Header HeaderOf(SharedMemory::Segment* segment) {
    auto* words = static_cast<int32_t*>(segment->header);
    return {words, words + 1, words + 2};
}

// Signal 0 delivers nothing and only asks whether the pid exists; EPERM means it does but belongs
// to another user. Values of 0 or less go first, since kill takes them for process groups.
bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Spins until the owner word goes from 0 to `self`. A failed exchange leaves the present owner in
// `expected`; if that process is dead, the second exchange replaces exactly that pid, so only one
// of several waiters takes over. The lock is not reentrant: a word that already holds `self` is
// waited for.
void LockHeader(const Header& h, int32_t self) {
    for (;;) {
        int32_t expected = 0;
        if (__atomic_compare_exchange_n(h.owner, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        if (expected != self && !Alive(expected) &&
            __atomic_compare_exchange_n(h.owner, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

// Swaps instead of storing 0, so an owner word that no longer holds `self` stays as it is.
void UnlockHeader(const Header& h, int32_t self) {
    int32_t expected = self;
    __atomic_compare_exchange_n(h.owner, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

struct SharedRelease {
    SharedMemory::Segment* segment;
    std::string name;
};

void ReleaseSharedSegment(void* context) {
    auto* release = static_cast<SharedRelease*>(context);
    const Header h = HeaderOf(release->segment);
    const int32_t self = static_cast<int32_t>(getpid());
    LockHeader(h, self);
    // `users` counts opens, not processes. Going from 2 to 1 therefore leaves this process's slot
    // alone, as it may hold the other use.
    if (--*h.users <= 0) {
        *h.users = 0;
        bool anyone = false;
        // Ids of processes that ended would keep the segment for ever.
        for (int i = 0; i < kSlots; ++i) {
            if (h.slots[i] == self || (h.slots[i] != 0 && !Alive(h.slots[i]))) h.slots[i] = 0;
            if (h.slots[i] != 0) anyone = true;
        }
        // Unlinking removes only the name; mappings still open stay usable.
        if (!anyone) shm_unlink(release->name.c_str());
    }
    UnlockHeader(h, self);
    SharedMemory::Close(release->segment);
    delete release;
}

}  // namespace

std::string SharedBitfieldName(const char* path, int32_t byteCount) {
    char full[1024];
    if (!path || !File::GetFullPath(path, full, sizeof full, false)) return {};
    char name[SharedMemory::kNameCapacity];
    SharedMemory::MakeName(full, byteCount, name);
    return "/" + std::string(name, 30);
}

ChunkBitfield* SharedLocalityFactory::Create(int64_t bitCount) { return LocalBitfieldFactory().Create(bitCount); }

void SharedLocalityFactory::Free(ChunkBitfield* bitfield) { LocalBitfieldFactory().Free(bitfield); }

ChunkBitfield* SharedLocalityFactory::OpenShared(const char* path, int64_t bitCount, ChunkBitfield* initial) {
    // Rounded up to whole bytes: 9 bits take 2.
    const int64_t bytes = (bitCount + 7) / 8;
    const std::string name = bytes > 0 && bytes <= INT32_MAX ? SharedBitfieldName(path, static_cast<int32_t>(bytes))
                                                              : std::string();
    SharedMemory::Segment* segment = name.empty() ? nullptr : SharedMemory::Open(name.c_str(), static_cast<uint32_t>(bytes));
    // A negative owner is no pid. Such a segment is replaced once, and if the word is still
    // negative the private bitfield is used.
    if (segment && *HeaderOf(segment).owner < 0) {
        SharedMemory::Close(segment);
        shm_unlink(name.c_str());
        segment = SharedMemory::Open(name.c_str(), static_cast<uint32_t>(bytes));
        if (segment && *HeaderOf(segment).owner < 0) {
            SharedMemory::Close(segment);
            segment = nullptr;
        }
    }
    // Without a segment the private bitfield serves this process alone.
    if (!segment) return initial;
    const Header h = HeaderOf(segment);
    const int32_t self = static_cast<int32_t>(getpid());
    LockHeader(h, self);
    bool present = false;
    int live = 0, freeSlot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (h.slots[i] != 0 && h.slots[i] != self && !Alive(h.slots[i])) h.slots[i] = 0;
        if (h.slots[i] == self) present = true;
        if (h.slots[i] != 0) ++live;
        else freeSlot = i;
    }
    // Fresh means no live process relies on the segment's bits: either no slot is taken, or the
    // only one is this process's and no use is counted. `users` is then reset, dropping counts
    // left by processes that died without releasing, and the bits come from `initial`. Otherwise
    // the bits already shared win.
    bool fresh;
    if (!present) {
        fresh = live == 0;
        h.slots[freeSlot < 0 ? 0 : freeSlot] = self;
    } else {
        fresh = live == 1 && *h.users == 0;
    }
    if (fresh && live <= (present ? 1 : 0)) *h.users = 0;
    ++*h.users;
    UnlockHeader(h, self);

    auto* data = static_cast<uint8_t*>(segment->data);
    if (fresh && initial) std::memcpy(data, initial->data, static_cast<size_t>(bytes));
    // Once a segment is joined `initial` is consumed, even when null is returned below.
    Free(initial);
    auto* bitfield = new (std::nothrow) ChunkBitfield;
    auto* release = new (std::nothrow) SharedRelease{segment, name};
    if (!bitfield || !release) {
        delete bitfield;
        delete release;
        SharedMemory::Close(segment);
        return nullptr;
    }
    bitfield->data = data;
    bitfield->bitCount = static_cast<int32_t>(bitCount);
    bitfield->byteCount = static_cast<int32_t>(bytes);
    bitfield->releaseContext = release;
    bitfield->release = &ReleaseSharedSegment;
    return bitfield;
}

}  // namespace Storage
}  // namespace Valdrex
