/*
 * Hands out slices of one preallocated block per thread by advancing an offset, and turns to
 * malloc when the block is missing or full. ResetArena takes back all slices at once, so it may
 * run only when none of them is still in use. ArenaFree tells the two kinds of pointer apart by
 * address alone and therefore needs the same arena the pointer came from.
 */
#include "archive/compress/codec_arena.h"

#include "core/thread/thread_local_storage.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace System_VComp {

namespace {

Valdrex::ThreadLocalStorage::Key g_arenaKey;

void* CreateArena(void*) {
    auto* arena = new (std::nothrow) CodecArena;
    if (arena == nullptr) {
        return nullptr;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding; 300,000
    // already is one (18,750 * 16).
    arena->storage = static_cast<uint8_t*>(std::aligned_alloc(16, (kArenaBytes + 15) / 16 * 16));
    if (arena->storage == nullptr) {
        delete arena;
        return nullptr;
    }
    return arena;
}

void FreeArena(void* value) {
    auto* arena = static_cast<CodecArena*>(value);
    if (arena != nullptr) {
        std::free(arena->storage);
        delete arena;
    }
}

}  // namespace

CodecArena* VCompGetThreadArena() {
    return static_cast<CodecArena*>(
        Valdrex::ThreadLocalStorage::GetOrCreate(g_arenaKey, CreateArena, nullptr, FreeArena));
}

void VCompFreeThreadArena() {
    if (Valdrex::ThreadLocalStorage::Get(g_arenaKey) != nullptr) {
        Valdrex::ThreadLocalStorage::Clear(g_arenaKey);
    }
}

void ResetArena(CodecArena* arena) {
    if (arena != nullptr) {
        arena->used = 0;
    }
}

void* ArenaAllocate(CodecArena* arena, std::size_t items, std::size_t size) {
    if (size != 0 && items > SIZE_MAX / size) {
        return nullptr;
    }
    std::size_t bytes = items * size;
    if (bytes > SIZE_MAX - 15) {
        return nullptr;
    }
    bytes = (bytes + 15) & ~static_cast<std::size_t>(15);
    // The offset stays a multiple of 16 below kArenaBytes, so the subtraction cannot wrap and each
    // slice keeps the 16-byte alignment. With 299,968 bytes used, a request for 16 still fits but
    // one for 32 goes to the heap.
    if (arena != nullptr && arena->storage != nullptr && bytes < kArenaBytes - arena->used) {
        void* p = arena->storage + arena->used;
        arena->used += bytes;
        return p;
    }
    return std::malloc(bytes == 0 ? 16 : bytes);
}

void ArenaFree(CodecArena* arena, void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    if (arena != nullptr && arena->storage != nullptr) {
        const auto* p = static_cast<const uint8_t*>(pointer);
        if (p >= arena->storage && p < arena->storage + kArenaBytes) {
            return;
        }
    }
    std::free(pointer);
}

void ArenaMove(void* destination, const void* source, std::size_t length) {
    const auto* d = static_cast<const uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    if (d < s + length && s < d + length) {
        std::memmove(destination, source, length);
    } else {
        std::memcpy(destination, source, length);
    }
}

}  // namespace System_VComp
