// System_VComp: compresses and decompresses one block (a sector, a checksum
// table, an archive table) with the archive format's codecs. A compressed
// block starts with its codec mask byte; a block kept uncompressed is
// stored unchanged and recognised by its length alone (stored length ==
// expected length).
//
//   mask codec                       compress  decompress
//   0x02 zlib                        yes       yes
//   0x08 PKWARE DCL implode          never     yes (explode)
//   0x10 bzip2                       yes       yes
//   0x12 LZMA (lzma_codec.h)         yes       yes
//   0x20 sparse (sparse_codec.h)     yes       yes
//   0x22 sparse, then zlib           yes       yes: zlib, then sparse
//   0x30 sparse, then bzip2          yes       yes: bzip2, then sparse
//
// Compression tries each codec of the caller's list on the source and keeps
// the shortest result (a later codec wins a tie); every stage must gain, so
// a kept result is always shorter than the source, and nothing gained means
// the source is stored unchanged. Reentrant: state lives in the call, the
// calling thread's codec arena or the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_VComp {

enum CodecMask : uint8_t {
    CODEC_ZLIB = 0x02,
    CODEC_PKWARE = 0x08,
    CODEC_BZIP2 = 0x10,
    CODEC_LZMA = 0x12,
    CODEC_SPARSE = 0x20,
    CODEC_SPARSE_ZLIB = 0x22,
    CODEC_SPARSE_BZIP2 = 0x30,
};

// One entry of a codec list: the type byte and a level (only zlib reads
// it: 1 level 9, 2 level 1, else the default level).
struct CodecChoice {
    uint8_t type;
    uint8_t level;
};

// Whether Compress takes `type` in a codec list (the table above).
bool IsCompressionType(uint8_t type);

// `destination` (capacity *destinationLength, at least sourceLength) may be
// the source itself. On return it holds the source unchanged (length =
// sourceLength) or a mask byte and a codec's output. *needsChecksum is false
// when zlib, bzip2 or LZMA was kept. An unrecognised type in the list
// records "System_VComp::Compress - Unrecognized Compression Type" (code =
// the type, component 4) and answers false.
bool Compress(uint8_t* destination, uint32_t* destinationLength, bool* needsChecksum, const uint8_t* source,
              uint32_t sourceLength, uint32_t codecCount, const CodecChoice* codecs);

// *destinationLength is the expected size on entry (the capacity) and the
// decoded size on return. Fails, never leaving a partial result reported,
// on a size error (code 87), an unrecognised mask (code = mask) or a stage
// error. Source and destination may overlap.
bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength);

// As Decompress for a block expected to decode to `expected` bytes, into
// `out`, which grows as the data decodes: a block whose data ends short of
// the expected size fails having spent memory only on what it produced.
// `out` holds the decoded bytes (its size is their count; the caller
// compares it with `expected`).
bool DecompressGrowing(std::vector<uint8_t>* out, uint32_t expected, const uint8_t* source, uint32_t sourceLength);
// PKWARE implode data without a mask byte (block flag 0x100), the same way.
bool ExplodeGrowing(std::vector<uint8_t>* out, uint32_t expected, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_VComp
