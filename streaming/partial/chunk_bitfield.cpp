/*
 * Makes and frees chunk bitfields and holds the process-wide factory through which they are made.
 * A null installed pointer stands for the built-in factory, which is a static object, so lookups
 * fall back to it and SetBitfieldFactory deletes none but installed ones. A bitfield carries its
 * own release function and context, and Free goes through them instead of assuming how the bits
 * were allocated.
 */
#include "streaming/partial/chunk_bitfield.h"

#include "streaming/partial/shared_locality_factory.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

namespace Valdrex {
namespace Storage {

namespace {

LocalBitfieldFactory g_builtIn;
std::atomic<IBitfieldFactory*> g_installed{nullptr};

void FreeBlock(void* block) { std::free(block); }

}  // namespace

ChunkBitfield* LocalBitfieldFactory::OpenShared(const char*, int64_t, ChunkBitfield* initial) { return initial; }

ChunkBitfield* LocalBitfieldFactory::Create(int64_t bitCount) {
    if (bitCount < 0 || bitCount > INT32_MAX - 7) return nullptr;
    // Rounds up to whole bytes: 8 bits need 1 byte and 9 bits need 2.
    const int32_t bytes = static_cast<int32_t>((bitCount + 7) / 8);
    // One byte at least, so that data is never null.
    auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(std::max(bytes, 1)), 1));
    if (!block) return nullptr;
    auto* bitfield = new (std::nothrow) ChunkBitfield;
    if (!bitfield) {
        std::free(block);
        return nullptr;
    }
    bitfield->data = block;
    bitfield->bitCount = static_cast<int32_t>(bitCount);
    bitfield->byteCount = bytes;
    bitfield->releaseContext = block;
    bitfield->release = &FreeBlock;
    return bitfield;
}

void LocalBitfieldFactory::Free(ChunkBitfield* bitfield) {
    if (!bitfield) return;
    if (bitfield->release) bitfield->release(bitfield->releaseContext);
    delete bitfield;
}

IBitfieldFactory* GetBitfieldFactory() {
    IBitfieldFactory* installed = g_installed.load(std::memory_order_acquire);
    return installed ? installed : &g_builtIn;
}

void SetBitfieldFactory(IBitfieldFactory* factory) {
    IBitfieldFactory* previous = g_installed.exchange(factory == &g_builtIn ? nullptr : factory);
    // Pointers got earlier from GetBitfieldFactory dangle after this, so no caller may still be
    // using the old factory.
    if (previous && previous != factory) delete previous;
}

void SelectBitfieldFactory(int32_t mode) {
    if (mode == 1) return;
    RaiseOpenFileLimit();
    SetBitfieldFactory(new SharedLocalityFactory);
}

void ClearBitfieldFactory() { SetBitfieldFactory(nullptr); }

bool RaiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = 10240;
    // A hard limit of 4096 gives 4096, because a soft limit above the hard one would be refused.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(limit.rlim_max, wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace Storage
}  // namespace Valdrex
