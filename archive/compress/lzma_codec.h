// The LZMA adaptor (mask 0x12): a raw LZMA1 stream behind a 14-byte header.
//
//   offset size field
//   0      1    filter byte, always 0
//   1      5    properties: (pb * 5 + lp) * 9 + lc, then the dictionary
//               size, 32-bit little-endian
//   6      8    uncompressed size, 64-bit little-endian
//   14     rest the LZMA stream, written without end marker
//
// The dictionary size written is 2 to the power of the source length's bit
// count (at most 2^26; 1 for an empty source); the encoder itself uses at
// least 4,096 bytes, the smallest the library takes. The decoder reads a
// stream with or without end marker and stops at the destination capacity;
// the header's size field is not consulted, and its dictionary size is
// taken up to the capacity and at most 2^26 (what the encoder writes).
//
// The coder's memory goes through one process-wide record of allocation
// hooks, filled once by the first caller (the dispatcher installs the
// per-thread codec arena's functions).
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_VComp {

using LzmaAllocate = void* (*)(std::size_t size);
using LzmaFree = void (*)(void* pointer);
using LzmaMove = void (*)(void* destination, const void* source, std::size_t length);

constexpr std::size_t kLzmaHeaderBytes = 14;

// The dictionary size written for a source of that length.
uint32_t LzmaDictionarySize(uint64_t sourceLength);

// 0 success; 1 the output did not fit (also for capacity 0); -1 the encoder
// refused its settings or failed. *written is -1 when it would exceed 32 bits.
int LzmaCompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t capacity,
                       int32_t* written, LzmaAllocate allocate, LzmaFree free, LzmaMove move);

// True on success; *produced is the byte count decoded.
bool LzmaDecompressBuffer(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t capacity,
                          uint64_t* produced, LzmaAllocate allocate, LzmaFree free);

}  // namespace System_VComp
