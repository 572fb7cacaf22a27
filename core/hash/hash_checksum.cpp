#include "core/hash/hash_checksum.h"

#include <zlib.h>

namespace Valdrex {
namespace Checksum {
namespace {

// zlib takes 32-bit lengths: feed longer inputs in pieces.
constexpr std::size_t kPiece = 1u << 30;

}  // namespace

// As zlib: a null buffer answers the checksum's initial value (1 and 0),
// whatever the running value.
uint32_t Adler32(const void* data, std::size_t length, uint32_t running) {
    if (data == nullptr) return static_cast<uint32_t>(adler32(running, Z_NULL, 0));
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong value = running;
    for (; length > 0;) {
        std::size_t n = length < kPiece ? length : kPiece;
        value = adler32(value, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(value);
}

uint32_t Crc32(const void* data, std::size_t length, uint32_t running) {
    if (data == nullptr) return static_cast<uint32_t>(crc32(running, Z_NULL, 0));
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong value = running;
    for (; length > 0;) {
        std::size_t n = length < kPiece ? length : kPiece;
        value = crc32(value, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(value);
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    return static_cast<uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

}  // namespace Checksum
}  // namespace Valdrex
