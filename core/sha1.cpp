/*
 * Computes SHA-1 digests of data that may arrive in pieces: SHA1Init, then SHA1Update as often as
 * needed, then SHA1Final. bitCount ties them together, giving both the fill of the 64-byte buffer
 * and the length that ends the message. Full blocks go through Transform; the rest waits in the
 * buffer.
 */
#include "core/sha1.h"

#include <cstring>

namespace Valdrex {
namespace Hash {
namespace {

// s must lie in 1 to 31, as a shift by 32 would be undefined.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t LoadBig32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void Transform(uint32_t state[5], const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // The message schedule is kept in a 16-word ring.
    auto next = [&w](int t) {
        // Modulo 16, the offsets 13, 8 and 2 mean 3, 8 and 14 words back, and t itself 16 back.
        // For t = 16 the words are 13, 8, 2 and 0, and word 0 is overwritten.
        uint32_t v = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = v;
        return v;
    };
    auto round = [&](uint32_t f, uint32_t k, uint32_t wt) {
        uint32_t temp = Rotl(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    };
    int t = 0;
    // The expression takes the bit of c where b is 1 and of d where b is 0.
    for (; t < 16; ++t) round(d ^ (b & (c ^ d)), 0x5A827999u, w[t]);
    for (; t < 20; ++t) round(d ^ (b & (c ^ d)), 0x5A827999u, next(t));
    for (; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1u, next(t));
    for (; t < 60; ++t) round((b & c) | (d & (b | c)), 0x8F1BBCDCu, next(t));
    for (; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6u, next(t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void SHA1Init(SHA1Context* context) {
    context->bitCount = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void SHA1Update(SHA1Context* context, const void* data, std::size_t length) {
    if (length == 0 || data == nullptr) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Must be read before bitCount grows. A count of 24 bits means 3 bytes are waiting.
    std::size_t used = static_cast<std::size_t>((context->bitCount >> 3) & 63);
    context->bitCount += static_cast<uint64_t>(length) << 3;
    if (used > 0) {
        std::size_t take = 64 - used;
        if (length < take) {
            std::memcpy(context->buffer + used, in, length);
            return;
        }
        std::memcpy(context->buffer + used, in, take);
        Transform(context->state, context->buffer);
        in += take;
        length -= take;
    }
    for (; length >= 64; in += 64, length -= 64) Transform(context->state, in);
    // Fewer than 64 bytes remain; they start the next block.
    std::memcpy(context->buffer, in, length);
}

void SHA1UpdateString(SHA1Context* context, const char* text) {
    if (text != nullptr) SHA1Update(context, text, std::strlen(text));
}

void SHA1Final(SHA1Context* context, uint8_t digest[20]) {
    uint8_t lengthBytes[8];
    // Saved first, because the padding below goes through SHA1Update and would be counted too.
    uint64_t bits = context->bitCount;
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    static const uint8_t kPadding[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((bits >> 3) & 63);
    // Pads to 56 bytes modulo 64, leaving room for the length. With 3 bytes used, 53 are added;
    // with 60 used, 60 are added and a second block follows.
    SHA1Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, lengthBytes, 8);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context->state[i] >> (24 - 8 * j));
    }
    // The context is wiped, so it needs SHA1Init before another use.
    std::memset(context, 0, sizeof *context);
}

void SHA1(uint8_t digest[20], const void* data, std::size_t length) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data, length);
    SHA1Final(&context, digest);
}

// Null text gives the digest of an empty message.
void SHA1String(uint8_t digest[20], const char* text) { SHA1(digest, text, text != nullptr ? std::strlen(text) : 0); }

}  // namespace Hash
}  // namespace Valdrex
