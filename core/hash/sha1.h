// SHA-1 message digest (FIPS 180-1), used by the archive signature code.
// The 20-byte result holds the five state words in big-endian order.
// Blocks go through the CPU's SHA instructions where cpuid reports them
// (checked once at run time), else through portable code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hash {

struct SHA1Context {
    uint64_t bitCount;
    uint32_t state[5];
    uint8_t buffer[64];
};

void SHA1Init(SHA1Context* context);
void SHA1Update(SHA1Context* context, const void* data, std::size_t length);
void SHA1UpdateString(SHA1Context* context, const char* text);
void SHA1Final(SHA1Context* context, uint8_t digest[20]);

void SHA1(uint8_t digest[20], const void* data, std::size_t length);
void SHA1String(uint8_t digest[20], const char* text);

// Makes every later block go through the portable code (tests compare the
// two paths); false returns to the CPU's instructions where present.
void SHA1ForcePortable(bool portable);
// Whether blocks currently go through the CPU's SHA instructions.
bool SHA1UsesShaInstructions();

}  // namespace Hash
}  // namespace Valdrex
