// The byte-wise difference transforms of patch blobs: applying a
// "BSDIFF40" payload, and the run-length packing of "BSD0" in front of it.
//
// "BSDIFF40" payload (every 32-bit number sign-magnitude: bit 31 the sign,
// bits 0-30 the magnitude; of each 8-byte field only the first 4 are read):
//
//   offset      size  field
//   0           8     "BSDIFF40"
//   8           8     control block length X
//   16          8     difference block length Y
//   24          8     new size
//   32          X     triples of 32-bit words {add length, copy length, seek}
//   32 + X      Y     difference block
//   32 + X + Y  rest  extra block
//
// Each triple adds `add` difference bytes to the old data at the old
// position (byte-wise, modulo 256), copies `copy` extra bytes, then moves
// the old position by `seek`. Every length must stay inside its block, the
// old data and the new data, and all three blocks must be used up exactly.
//
// "BSD0" packing: u32 unpacked size, then runs to the end: a control byte
// c; with bit 7 set, (c & 0x7F) + 1 literal bytes follow; otherwise
// (c & 0x7F) + 1 zero bytes are produced. Runs are cut at the unpacked size
// and literals at the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Patch {

// Builds the N = outputLength bytes of the new data from the old data
// (source) and the payload; false on any malformed or out-of-range part.
bool ApplyBsdiff40(const uint8_t* payload, std::size_t payloadLength, uint8_t* output, std::size_t outputLength,
                   const uint8_t* source, std::size_t sourceLength);

// Unpacks the runs that follow the size word (`runs`, `runsLength`) into
// `unpackedSize` bytes. False when the size is more than the runs could
// make (so no outside number decides an allocation on its own).
bool UnpackBsd0(const uint8_t* runs, std::size_t runsLength, uint64_t unpackedSize, std::vector<uint8_t>* out);

}  // namespace Patch
}  // namespace Valdrex
