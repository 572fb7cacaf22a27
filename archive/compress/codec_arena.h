// The per-thread codec arena: 300,000 bytes and a bump pointer, from which
// zlib and the LZMA coder take their memory, so that most blocks are coded
// without heap traffic. The bump pointer goes back to the start at the
// beginning of every zlib and LZMA call, so nothing allocated from the
// arena outlives a call; a request that does not fit goes to the heap.
// Made on a thread's first codec call and freed when the thread ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_VComp {

constexpr std::size_t kArenaBytes = 300000;

struct CodecArena {
    uint8_t* storage = nullptr;  // kArenaBytes, 16-byte aligned
    std::size_t used = 0;
};

// The calling thread's arena, made when missing; null when it cannot be made.
CodecArena* VCompGetThreadArena();
// Frees the calling thread's arena when it has one.
void VCompFreeThreadArena();

// Back to the arena's start (at the beginning of every zlib and LZMA call).
void ResetArena(CodecArena* arena);

// items * size bytes, rounded up to 16; from the heap when the arena (which
// may be null) has no room. Null on overflow or when the heap refuses.
void* ArenaAllocate(CodecArena* arena, std::size_t items, std::size_t size);
// Nothing for a pointer inside the arena; others go back to the heap.
void ArenaFree(CodecArena* arena, void* pointer);
// memmove when the regions overlap, memcpy otherwise.
void ArenaMove(void* destination, const void* source, std::size_t length);

}  // namespace System_VComp
