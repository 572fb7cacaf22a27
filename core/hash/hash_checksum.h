// zlib's Adler-32 and CRC-32 behind the core library's names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Checksum {

// Continue a running checksum over the bytes (start with adler32's 1 or
// crc32's 0). A null buffer answers that initial value, as zlib does.
uint32_t Adler32(const void* data, std::size_t length, uint32_t running);
uint32_t Crc32(const void* data, std::size_t length, uint32_t running);
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace Checksum
}  // namespace Valdrex
