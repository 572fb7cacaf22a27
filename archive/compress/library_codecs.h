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
#include <vector>

namespace System_VComp {

// Output that grows as a decoder produces it, never past `limit` bytes:
// a block whose expected size only its entry claims costs memory in
// proportion to what its data really decodes to.
class GrowingOutput {
public:
    GrowingOutput(std::vector<uint8_t>* bytes, uint32_t limit) : m_bytes(bytes), m_limit(limit) { bytes->clear(); }
    // Room behind the bytes produced so far; false (nothing changed) at the limit.
    bool Grow();
    uint8_t* Free() { return m_bytes->data() + m_used; }
    uint32_t FreeBytes() const { return static_cast<uint32_t>(m_bytes->size()) - m_used; }
    void Produced(uint32_t count) { m_used += count; }
    uint32_t used() const { return m_used; }
    uint32_t limit() const { return m_limit; }
    // Cuts the bytes to what was produced.
    void Finish() { m_bytes->resize(m_used); }

private:
    std::vector<uint8_t>* m_bytes;
    uint32_t m_limit;
    uint32_t m_used = 0;
};

// Level byte of the codec list: 1 level 9, 2 level 1, else the default.
bool ZlibCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                  uint8_t level);
bool ZlibDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

bool Bzip2Compress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);
bool Bzip2Decompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

bool LzmaCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);
bool LzmaDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

// The same stages into output that grows (each fails when the data would
// pass the output's limit or ends before the stream does).
bool ZlibDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength);
bool Bzip2DecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength);
bool LzmaDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength);
bool PkwareDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength);

// PKWARE implode data: explode (pkware_explode.h) into at most *length bytes.
bool PkwareDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_VComp
