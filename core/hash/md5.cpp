/*
 * Computes MD5 digests, piecewise through a context or in one call. MD5Init sets the chaining
 * state, MD5Update hands bytes to Detail::UpdateBlockHash with Transform as the consumer of
 * 64-byte blocks, and MD5Final pads, writes the digest and clears the context. The one-shot
 * functions run that same sequence on a context of their own, so both ways agree for equal bytes.
 */
#include "core/hash/md5.h"

#include "core/hash/hash_block_buffer.h"

#include <cstring>

namespace Valdrex {
namespace Hash {
namespace {

// s must lie in 1 to 31, since 0 would shift right by 32, which is undefined for a 32-bit value;
// the steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Builds the word lowest byte first, so neither the host's byte order nor the alignment of p
// matters: bytes 01 02 03 04 give 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Only the first argument changes, so the calls rotate the names (a, b, c, d, then d, a, b, c)
// instead of moving values. It expands to two statements, so it cannot be the body of an unbraced
// if.
#define VALDREX_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);                 \
    a = Rotl(a, s) + (b)

// Takes the bit of y where x is 1 and the bit of z where x is 0: with x = 1, z ^ (y ^ z) leaves y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// (x & z) and (y & ~z) never share a bit, so adding them is their or; the
// two halves then start before the previous step's result is known.
#define VALDREX_MD5_STEP_G(a, b, c, d, x, t, s) \
    a += ((c) & ~(d)) + (x) + (t);               \
    a += (b) & (d);                              \
    a = Rotl(a, s) + (b)
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

void TransformBlock(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    VALDREX_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    VALDREX_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    VALDREX_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    VALDREX_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    VALDREX_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    VALDREX_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    VALDREX_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    VALDREX_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    VALDREX_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    VALDREX_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    VALDREX_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    VALDREX_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    VALDREX_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    VALDREX_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    VALDREX_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    VALDREX_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // The word index now advances by 5 modulo 16 from 1: 1, 6, 11, then 16, which is 0. The next
    // round goes by 3 from 5, the last by 7 from 0.
    VALDREX_MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
    VALDREX_MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
    VALDREX_MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
    VALDREX_MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    VALDREX_MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
    VALDREX_MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    VALDREX_MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    VALDREX_MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    VALDREX_MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    VALDREX_MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
    VALDREX_MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    VALDREX_MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
    VALDREX_MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    VALDREX_MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    VALDREX_MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
    VALDREX_MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    VALDREX_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    VALDREX_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    VALDREX_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    VALDREX_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    VALDREX_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    VALDREX_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    VALDREX_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    VALDREX_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    VALDREX_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    VALDREX_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    VALDREX_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    VALDREX_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    VALDREX_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    VALDREX_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    VALDREX_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    VALDREX_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    VALDREX_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    VALDREX_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    VALDREX_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    VALDREX_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    VALDREX_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    VALDREX_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    VALDREX_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    VALDREX_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    VALDREX_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    VALDREX_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    VALDREX_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    VALDREX_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    VALDREX_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    VALDREX_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    VALDREX_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    VALDREX_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // After 64 steps, a multiple of four, each name is back in its first role, so a belongs to
    // state[0] again. Adding to the old state, modulo 2^32, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VALDREX_MD5_STEP
#undef VALDREX_MD5_STEP_G

void Transform(uint32_t state[4], const uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) TransformBlock(state, blocks);
}

}  // namespace

// Needed before the first update, and again before a context is reused, since MD5Final leaves it
// all zero.
void MD5Init(MD5Context* context) {
    context->bitCount = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(MD5Context* context, const void* data, std::size_t length) {
    Detail::UpdateBlockHash(context, data, length, Transform);
}

void MD5UpdateString(MD5Context* context, const char* text) {
    if (text != nullptr) MD5Update(context, text, std::strlen(text));
}

void MD5Final(MD5Context* context, uint8_t digest[16]) {
    uint8_t lengthBytes[8];
    // Taken before the padding goes through MD5Update, so that the length covers the message only.
    uint64_t bits = context->bitCount;
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    static const uint8_t kPadding[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((bits >> 3) & 63);
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes used it adds
    // 53 (3 + 53 + 8 = 64); with 60 it adds 60 and ends a second block (128). The count runs from
    // 1, at 55 used, to 64, at 56, so the 0x80 byte is always added and kPadding is never overrun.
    MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    MD5Update(context, lengthBytes, 8);
    for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof *context);
}

void MD5(uint8_t digest[16], const void* data, std::size_t length) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
}

// A null text hashes as the empty message, the same as "".
void MD5String(uint8_t digest[16], const char* text) { MD5(digest, text, text != nullptr ? std::strlen(text) : 0); }

MD5Value MD5Digest(const void* data, std::size_t length) {
    MD5Value value;
    MD5(value.data(), data, length);
    return value;
}

// Stops at the first zero byte; data that may contain one needs the overload with a length.
MD5Value MD5Digest(const char* text) {
    MD5Value value;
    MD5String(value.data(), text);
    return value;
}

}  // namespace Hash
}  // namespace Valdrex
