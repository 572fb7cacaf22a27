/*
 * Computes FNV hashes one byte at a time, with the FNV-1a forms sharing a single template for both
 * widths and for case folding. The public functions differ in how they find the length and in the
 * starting value they pass. The running hash is the only state, so passing one result as the next
 * call's start continues the hash over joined input.
 */
#include "core/hash/hash_fnv.h"

#include "core/string/string.h"

#include <cstring>

namespace Valdrex {
namespace Hash {
namespace {

// T is unsigned in each use here, so the product wraps modulo 2^32 or 2^64 as the hash requires. A
// length of 0 returns the starting value unchanged.
template <typename T, T Prime, bool NoCase>
T Fnv1a(const unsigned char* bytes, std::size_t length, T hash) {
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char b = NoCase ? static_cast<unsigned char>(String::ToUpperAscii(static_cast<char>(bytes[i])))
                                 : bytes[i];
        // XOR comes before the multiplication. From the 32-bit basis, the byte 0x61 gives
        // 0x811C9DA4, which times the prime wraps to 0xE40C292C.
        hash = (hash ^ b) * Prime;
    }
    return hash;
}

const unsigned char* Bytes(const void* data) { return static_cast<const unsigned char*>(data); }
// Text and Len must treat null alike: an empty string paired with length 0 makes a null text
// return the starting value.
const unsigned char* Text(const char* text) { return reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); }
std::size_t Len(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

}  // namespace

uint32_t FNV1a32(const char* text, uint32_t start) {
    return Fnv1a<uint32_t, kFNV32Prime, false>(Text(text), Len(text), start);
}
uint32_t FNV1a32Buffer(const void* data, std::size_t length, uint32_t start) {
    return data == nullptr ? start : Fnv1a<uint32_t, kFNV32Prime, false>(Bytes(data), length, start);
}
uint32_t FNV1a32Default(const void* data, std::size_t length) { return FNV1a32Buffer(data, length, kFNV32Basis); }
uint32_t FNV1a32NoCase(const void* data, std::size_t length, uint32_t start) {
    return data == nullptr ? start : Fnv1a<uint32_t, kFNV32Prime, true>(Bytes(data), length, start);
}

uint32_t FNV1_32(const void* data, std::size_t length, uint32_t start) {
    if (data == nullptr) return start;
    const unsigned char* bytes = Bytes(data);
    // FNV-1 multiplies before the XOR, the reverse of Fnv1a, so the two give different hashes for
    // the same bytes and cannot be interchanged.
    for (std::size_t i = 0; i < length; ++i) start = (start * kFNV32Prime) ^ bytes[i];
    return start;
}
uint32_t FNV1_32(const char* text, uint32_t start) { return FNV1_32(Text(text), Len(text), start); }

uint32_t HashString(const char* text) { return FNV1a32(text, kFNV32Basis); }
uint32_t HashStringNoCase(const char* text) { return FNV1a32NoCase(Text(text), Len(text), kFNV32Basis); }

uint64_t FNV1a64(const char* text) { return Fnv1a<uint64_t, kFNV64Prime, false>(Text(text), Len(text), kFNV64Basis); }
// The two-argument call selects the buffer overload below, not this function again.
uint64_t FNV1a64NoCase(const char* text) { return FNV1a64NoCase(Text(text), Len(text)); }
uint64_t FNV1a64NoCase(const void* data, std::size_t length) {
    return data == nullptr ? kFNV64Basis : Fnv1a<uint64_t, kFNV64Prime, true>(Bytes(data), length, kFNV64Basis);
}
uint64_t FNV1a64Buffer(const void* data, std::size_t length, uint64_t start) {
    return data == nullptr ? start : Fnv1a<uint64_t, kFNV64Prime, false>(Bytes(data), length, start);
}
uint64_t FNV1a64Seeded(const char* text, uint64_t start) {
    return Fnv1a<uint64_t, kFNV64Prime, false>(Text(text), Len(text), start);
}
uint64_t FNV1a64Default(const void* data, std::size_t length) { return FNV1a64Buffer(data, length, kFNV64Basis); }

}  // namespace Hash
}  // namespace Valdrex
