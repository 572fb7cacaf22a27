// The sparse codec (mask 0x20): zero-run encoding of a block. All numbers
// are big-endian:
//
//   4 bytes   uncompressed length
//   then      control bytes:
//             0x80..0xFF  (byte & 0x7F) + 1 literal bytes follow (1..128)
//             0x00..0x7F  stands for byte + 3 zero bytes (3..130)
//
// The decoder clips every count to what is still missing of the declared
// length, so the last control byte may announce more bytes than follow; a
// stream whose control bytes end before the declared length is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_VComp {

// Compresses into `destination` of capacity `*destinationLength`; every
// write must stay below the capacity. On success sets the length; on
// failure leaves it at least at the capacity.
bool SparseCompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                    uint32_t sourceLength);

// Fails for input shorter than 5 bytes, a declared length above the
// capacity or control bytes that end short of it, before writing
// anything. Sets the length to the declared length.
bool SparseDecompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                      uint32_t sourceLength);
// The same into `out`, sized to the declared length (at most `limit`) only
// once the stream is known to reach it.
bool SparseDecompressInto(std::vector<uint8_t>* out, uint32_t limit, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_VComp
