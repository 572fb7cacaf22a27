// The input buffering shared by the 64-byte-block digests (MD5, SHA-1):
// bytes gather in the context's buffer until a whole block can be
// transformed, and whole blocks of the input are transformed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Valdrex {
namespace Detail {

// Context needs `bitCount` (total input in bits), `state` and a 64-byte
// `buffer`; transform(state, blocks, count) digests `count` whole blocks, so
// that a fast transform keeps the state in registers across a long input.
template <class Context, class Transform>
void UpdateBlockHash(Context* context, const void* data, std::size_t length, Transform transform) {
    if (length == 0 || data == nullptr) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    std::size_t used = static_cast<std::size_t>((context->bitCount >> 3) & 63);
    context->bitCount += static_cast<uint64_t>(length) << 3;
    if (used > 0) {
        std::size_t take = 64 - used;
        if (length < take) {
            std::memcpy(context->buffer + used, in, length);
            return;
        }
        std::memcpy(context->buffer + used, in, take);
        transform(context->state, context->buffer, 1);
        in += take;
        length -= take;
    }
    if (length >= 64) {
        transform(context->state, in, length / 64);
        in += length / 64 * 64;
        length %= 64;
    }
    std::memcpy(context->buffer, in, length);
}

}  // namespace Detail
}  // namespace Valdrex
