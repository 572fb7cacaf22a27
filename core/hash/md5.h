// MD5 message digest (RFC 1321): block, file and table checks of the
// archive and streaming code, and shared-memory segment names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hash {

struct MD5Context {
    uint64_t bitCount;
    uint32_t state[4];
    uint8_t buffer[64];
};

using MD5Value = std::array<uint8_t, 16>;

void MD5Init(MD5Context* context);
// An update with length 0 changes nothing.
void MD5Update(MD5Context* context, const void* data, std::size_t length);
void MD5UpdateString(MD5Context* context, const char* text);
void MD5Final(MD5Context* context, uint8_t digest[16]);

void MD5(uint8_t digest[16], const void* data, std::size_t length);
void MD5String(uint8_t digest[16], const char* text);
MD5Value MD5Digest(const void* data, std::size_t length);
MD5Value MD5Digest(const char* text);

}  // namespace Hash
}  // namespace Valdrex
