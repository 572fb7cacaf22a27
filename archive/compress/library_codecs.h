// The stages of the dispatcher that call a compression library: zlib
// (deflate in a zlib stream, memory from the codec arena, window bits by
// input length), bzip2 (buffer to buffer, block size 9) and LZMA (raw
// LZMA1 behind the 14-byte block header, see lzma_codec.h).
//
// Each compress stage gets the destination capacity in *length and fails
// (leaving *length at least at the capacity) when the result does not fit
// below it; each decompress stage gets the capacity and reports the bytes
// produced.
#pragma once

#include <cstdint>

namespace System_VComp {

// Level byte of the codec list: 1 level 9, 2 level 1, else the default.
bool ZlibCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                  uint8_t level);
bool ZlibDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

bool Bzip2Compress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);
bool Bzip2Decompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

bool LzmaCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);
bool LzmaDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

// PKWARE implode data: explode (pkware_explode.h) into at most *length bytes.
bool PkwareDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_VComp
