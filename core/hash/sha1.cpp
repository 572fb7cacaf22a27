/*
 * Computes SHA-1 digests, piecewise through a context or in one call. SHA1Update hands bytes to
 * Detail::UpdateBlockHash, which is given Transform for the 64-byte blocks; Transform picks the
 * SHA-instruction code or the portable rounds here. SHA1Init must come first, and SHA1Final pads,
 * writes the digest and clears the context. The one state shared between contexts is the atomic
 * switch that forces the portable path.
 */
#include "core/hash/sha1.h"

#include "core/hash/hash_block_buffer.h"
#include "core/hash/sha1_block.h"

#include <atomic>
#include <cstring>

namespace Valdrex {
namespace Hash {
namespace {

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// SHA-1 reads its words highest byte first, the reverse of MD5: bytes 01 02 03 04 give 0x01020304
// on any host.
inline uint32_t LoadBig32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One round: the five working words rotate roles instead of moving.
#define VALDREX_SHA1_ROUND(a, b, c, d, e, f, k, wt) \
    e += Rotl(a, 5) + (f) + (k) + (wt);             \
    b = Rotl(b, 30)

// Takes the bit of c where b is 1 and the bit of d where b is 0.
#define VALDREX_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VALDREX_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// Each result bit is the value that at least two of the three inputs hold.
#define VALDREX_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// The message schedule is kept in a 16-word ring.
#define VALDREX_SHA1_W(t) \
    (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

// Five rounds bring the five names back to their first roles, so these groups can follow one
// another with the same arguments. W must be expanded once per round and in rising t, because
// VALDREX_SHA1_W overwrites a ring slot that later rounds read.
#define VALDREX_SHA1_FIVE(F, k, t, W)                      \
    VALDREX_SHA1_ROUND(a, b, c, d, e, F(b, c, d), k, W(t));     \
    VALDREX_SHA1_ROUND(e, a, b, c, d, F(a, b, c), k, W(t + 1)); \
    VALDREX_SHA1_ROUND(d, e, a, b, c, F(e, a, b), k, W(t + 2)); \
    VALDREX_SHA1_ROUND(c, d, e, a, b, F(d, e, a), k, W(t + 3)); \
    VALDREX_SHA1_ROUND(b, c, d, e, a, F(c, d, e), k, W(t + 4))

#define VALDREX_SHA1_LOADED(t) w[t]

void TransformBlock(uint32_t state[5], const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    VALDREX_SHA1_FIVE(VALDREX_SHA1_CH, 0x5A827999u, 0, VALDREX_SHA1_LOADED);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_CH, 0x5A827999u, 5, VALDREX_SHA1_LOADED);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_CH, 0x5A827999u, 10, VALDREX_SHA1_LOADED);
    // Rounds 15 to 19 are written out because the source of the words changes inside this group:
    // word 15 is still a loaded one, while 16 onward are computed. For t = 16, slot 0 becomes the
    // rotated XOR of slots 13, 8, 2 and 0, which hold words t-3, t-8, t-14 and t-16.
    VALDREX_SHA1_ROUND(a, b, c, d, e, VALDREX_SHA1_CH(b, c, d), 0x5A827999u, w[15]);
    VALDREX_SHA1_ROUND(e, a, b, c, d, VALDREX_SHA1_CH(a, b, c), 0x5A827999u, VALDREX_SHA1_W(16));
    VALDREX_SHA1_ROUND(d, e, a, b, c, VALDREX_SHA1_CH(e, a, b), 0x5A827999u, VALDREX_SHA1_W(17));
    VALDREX_SHA1_ROUND(c, d, e, a, b, VALDREX_SHA1_CH(d, e, a), 0x5A827999u, VALDREX_SHA1_W(18));
    VALDREX_SHA1_ROUND(b, c, d, e, a, VALDREX_SHA1_CH(c, d, e), 0x5A827999u, VALDREX_SHA1_W(19));

    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0x6ED9EBA1u, 20, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0x6ED9EBA1u, 25, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0x6ED9EBA1u, 30, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0x6ED9EBA1u, 35, VALDREX_SHA1_W);

    VALDREX_SHA1_FIVE(VALDREX_SHA1_MAJ, 0x8F1BBCDCu, 40, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_MAJ, 0x8F1BBCDCu, 45, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_MAJ, 0x8F1BBCDCu, 50, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_MAJ, 0x8F1BBCDCu, 55, VALDREX_SHA1_W);

    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0xCA62C1D6u, 60, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0xCA62C1D6u, 65, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0xCA62C1D6u, 70, VALDREX_SHA1_W);
    VALDREX_SHA1_FIVE(VALDREX_SHA1_PARITY, 0xCA62C1D6u, 75, VALDREX_SHA1_W);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef VALDREX_SHA1_LOADED
#undef VALDREX_SHA1_FIVE
#undef VALDREX_SHA1_W
#undef VALDREX_SHA1_MAJ
#undef VALDREX_SHA1_PARITY
#undef VALDREX_SHA1_CH
#undef VALDREX_SHA1_ROUND

// Relaxed access is enough, as the flag guards no other data; a change takes effect at the next
// call of Transform.
std::atomic<bool> g_forcePortable{false};

void PortableBlocks(uint32_t state[5], const uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) TransformBlock(state, blocks);
}

void Transform(uint32_t state[5], const uint8_t* blocks, std::size_t count) {
    if (!g_forcePortable.load(std::memory_order_relaxed) && Detail::SHA1HasShaInstructions()) {
        Detail::SHA1BlocksShaInstructions(state, blocks, count);
    } else {
        PortableBlocks(state, blocks, count);
    }
}

}  // namespace
}  // namespace Hash

// Makes the file-local PortableBlocks callable from outside, whatever g_forcePortable says.
void Detail::SHA1BlocksPortable(uint32_t state[5], const uint8_t* blocks, std::size_t count) {
    Hash::PortableBlocks(state, blocks, count);
}

namespace Hash {


void SHA1ForcePortable(bool portable) { g_forcePortable.store(portable, std::memory_order_relaxed); }

// Repeats the condition in Transform; the two must stay the same for the answer to be true.
bool SHA1UsesShaInstructions() {
    return !g_forcePortable.load(std::memory_order_relaxed) && Detail::SHA1HasShaInstructions();
}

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
    Detail::UpdateBlockHash(context, data, length, Transform);
}

void SHA1UpdateString(SHA1Context* context, const char* text) {
    if (text != nullptr) SHA1Update(context, text, std::strlen(text));
}

void SHA1Final(SHA1Context* context, uint8_t digest[20]) {
    uint8_t lengthBytes[8];
    uint64_t bits = context->bitCount;
    // The bit count goes out highest byte first, with shifts from 56 down to 0, where MD5 writes
    // it lowest first.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    static const uint8_t kPadding[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((bits >> 3) & 63);
    // Fills up to byte 56 of a block so that the 8 length bytes end it: 55 bytes used take 1 byte
    // of padding, while 56 take 64 and run into a further block.
    SHA1Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, lengthBytes, 8);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context->state[i] >> (24 - 8 * j));
    }
    // Clears the chaining state too, so the context needs SHA1Init before it is used again.
    std::memset(context, 0, sizeof *context);
}

void SHA1(uint8_t digest[20], const void* data, std::size_t length) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data, length);
    SHA1Final(&context, digest);
}

// A null text gives the digest of the empty message.
void SHA1String(uint8_t digest[20], const char* text) { SHA1(digest, text, text != nullptr ? std::strlen(text) : 0); }

}  // namespace Hash
}  // namespace Valdrex
