// Packed bit fields of the extended tables: bit j of an array is bit (j & 7)
// of byte j >> 3, values least significant bit first, at most 64 bits wide.
// Callers check that a field lies inside the array before reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Vellio {

using BitBytes = std::vector<uint8_t>;

inline std::size_t BitBytesFor(uint64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

// False when the field does not lie inside the array.
inline bool FieldInside(const BitBytes& bits, uint64_t position, uint32_t width) {
    return width <= 64 && position + width <= static_cast<uint64_t>(bits.size()) * 8;
}

inline uint64_t GetBitField(const BitBytes& bits, uint64_t position, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t j = position + i;
        value |= static_cast<uint64_t>((bits[static_cast<std::size_t>(j >> 3)] >> (j & 7)) & 1) << i;
    }
    return value;
}

inline void SetBitField(BitBytes& bits, uint64_t position, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t j = position + i;
        uint8_t& b = bits[static_cast<std::size_t>(j >> 3)];
        const uint8_t m = static_cast<uint8_t>(1u << (j & 7));
        b = ((value >> i) & 1) != 0 ? static_cast<uint8_t>(b | m) : static_cast<uint8_t>(b & ~m);
    }
}

// Number of significant bits (0 for 0).
inline uint32_t BitLength(uint64_t v) {
    uint32_t n = 0;
    for (; v != 0; v >>= 1) {
        ++n;
    }
    return n;
}

}  // namespace Vellio
}  // namespace Valdrex
