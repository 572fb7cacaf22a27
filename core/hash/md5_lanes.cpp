// Eight or sixteen MD5 chains in the lanes of AVX2 or AVX-512 registers.
// Each 64-byte block of every lane is loaded as a row, and the rows are
// transposed so that register i holds message word i of every lane; the
// steps are MD5's, done on all lanes at once.
#include "core/hash/md5_lanes.h"

#include "core/hash/md5.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Valdrex {
namespace Hash {
namespace {

constexpr std::size_t kMaxLanes = 16;

// The state of every lane, one array per MD5 word, so that a register loads
// one word of all lanes.
struct LaneState {
    alignas(64) uint32_t a[kMaxLanes];
    alignas(64) uint32_t b[kMaxLanes];
    alignas(64) uint32_t c[kMaxLanes];
    alignas(64) uint32_t d[kMaxLanes];
};

using LaneBlocks = void (*)(LaneState* state, const uint8_t* const* data, std::size_t blocks);

#if defined(__x86_64__)

// MD5's 64 steps over the message words w[0..15] of every lane, with the
// VALDREX_LANE_STEP of the kernel that expands them.
#define VALDREX_LANE_STEPS \
    VALDREX_LANE_STEP(F, a, b, c, d, w[0], 0xd76aa478, 7); \
    VALDREX_LANE_STEP(F, d, a, b, c, w[1], 0xe8c7b756, 12); \
    VALDREX_LANE_STEP(F, c, d, a, b, w[2], 0x242070db, 17); \
    VALDREX_LANE_STEP(F, b, c, d, a, w[3], 0xc1bdceee, 22); \
    VALDREX_LANE_STEP(F, a, b, c, d, w[4], 0xf57c0faf, 7); \
    VALDREX_LANE_STEP(F, d, a, b, c, w[5], 0x4787c62a, 12); \
    VALDREX_LANE_STEP(F, c, d, a, b, w[6], 0xa8304613, 17); \
    VALDREX_LANE_STEP(F, b, c, d, a, w[7], 0xfd469501, 22); \
    VALDREX_LANE_STEP(F, a, b, c, d, w[8], 0x698098d8, 7); \
    VALDREX_LANE_STEP(F, d, a, b, c, w[9], 0x8b44f7af, 12); \
    VALDREX_LANE_STEP(F, c, d, a, b, w[10], 0xffff5bb1, 17); \
    VALDREX_LANE_STEP(F, b, c, d, a, w[11], 0x895cd7be, 22); \
    VALDREX_LANE_STEP(F, a, b, c, d, w[12], 0x6b901122, 7); \
    VALDREX_LANE_STEP(F, d, a, b, c, w[13], 0xfd987193, 12); \
    VALDREX_LANE_STEP(F, c, d, a, b, w[14], 0xa679438e, 17); \
    VALDREX_LANE_STEP(F, b, c, d, a, w[15], 0x49b40821, 22); \
    VALDREX_LANE_STEP(G, a, b, c, d, w[1], 0xf61e2562, 5); \
    VALDREX_LANE_STEP(G, d, a, b, c, w[6], 0xc040b340, 9); \
    VALDREX_LANE_STEP(G, c, d, a, b, w[11], 0x265e5a51, 14); \
    VALDREX_LANE_STEP(G, b, c, d, a, w[0], 0xe9b6c7aa, 20); \
    VALDREX_LANE_STEP(G, a, b, c, d, w[5], 0xd62f105d, 5); \
    VALDREX_LANE_STEP(G, d, a, b, c, w[10], 0x02441453, 9); \
    VALDREX_LANE_STEP(G, c, d, a, b, w[15], 0xd8a1e681, 14); \
    VALDREX_LANE_STEP(G, b, c, d, a, w[4], 0xe7d3fbc8, 20); \
    VALDREX_LANE_STEP(G, a, b, c, d, w[9], 0x21e1cde6, 5); \
    VALDREX_LANE_STEP(G, d, a, b, c, w[14], 0xc33707d6, 9); \
    VALDREX_LANE_STEP(G, c, d, a, b, w[3], 0xf4d50d87, 14); \
    VALDREX_LANE_STEP(G, b, c, d, a, w[8], 0x455a14ed, 20); \
    VALDREX_LANE_STEP(G, a, b, c, d, w[13], 0xa9e3e905, 5); \
    VALDREX_LANE_STEP(G, d, a, b, c, w[2], 0xfcefa3f8, 9); \
    VALDREX_LANE_STEP(G, c, d, a, b, w[7], 0x676f02d9, 14); \
    VALDREX_LANE_STEP(G, b, c, d, a, w[12], 0x8d2a4c8a, 20); \
    VALDREX_LANE_STEP(H, a, b, c, d, w[5], 0xfffa3942, 4); \
    VALDREX_LANE_STEP(H, d, a, b, c, w[8], 0x8771f681, 11); \
    VALDREX_LANE_STEP(H, c, d, a, b, w[11], 0x6d9d6122, 16); \
    VALDREX_LANE_STEP(H, b, c, d, a, w[14], 0xfde5380c, 23); \
    VALDREX_LANE_STEP(H, a, b, c, d, w[1], 0xa4beea44, 4); \
    VALDREX_LANE_STEP(H, d, a, b, c, w[4], 0x4bdecfa9, 11); \
    VALDREX_LANE_STEP(H, c, d, a, b, w[7], 0xf6bb4b60, 16); \
    VALDREX_LANE_STEP(H, b, c, d, a, w[10], 0xbebfbc70, 23); \
    VALDREX_LANE_STEP(H, a, b, c, d, w[13], 0x289b7ec6, 4); \
    VALDREX_LANE_STEP(H, d, a, b, c, w[0], 0xeaa127fa, 11); \
    VALDREX_LANE_STEP(H, c, d, a, b, w[3], 0xd4ef3085, 16); \
    VALDREX_LANE_STEP(H, b, c, d, a, w[6], 0x04881d05, 23); \
    VALDREX_LANE_STEP(H, a, b, c, d, w[9], 0xd9d4d039, 4); \
    VALDREX_LANE_STEP(H, d, a, b, c, w[12], 0xe6db99e5, 11); \
    VALDREX_LANE_STEP(H, c, d, a, b, w[15], 0x1fa27cf8, 16); \
    VALDREX_LANE_STEP(H, b, c, d, a, w[2], 0xc4ac5665, 23); \
    VALDREX_LANE_STEP(I, a, b, c, d, w[0], 0xf4292244, 6); \
    VALDREX_LANE_STEP(I, d, a, b, c, w[7], 0x432aff97, 10); \
    VALDREX_LANE_STEP(I, c, d, a, b, w[14], 0xab9423a7, 15); \
    VALDREX_LANE_STEP(I, b, c, d, a, w[5], 0xfc93a039, 21); \
    VALDREX_LANE_STEP(I, a, b, c, d, w[12], 0x655b59c3, 6); \
    VALDREX_LANE_STEP(I, d, a, b, c, w[3], 0x8f0ccc92, 10); \
    VALDREX_LANE_STEP(I, c, d, a, b, w[10], 0xffeff47d, 15); \
    VALDREX_LANE_STEP(I, b, c, d, a, w[1], 0x85845dd1, 21); \
    VALDREX_LANE_STEP(I, a, b, c, d, w[8], 0x6fa87e4f, 6); \
    VALDREX_LANE_STEP(I, d, a, b, c, w[15], 0xfe2ce6e0, 10); \
    VALDREX_LANE_STEP(I, c, d, a, b, w[6], 0xa3014314, 15); \
    VALDREX_LANE_STEP(I, b, c, d, a, w[13], 0x4e0811a1, 21); \
    VALDREX_LANE_STEP(I, a, b, c, d, w[4], 0xf7537e82, 6); \
    VALDREX_LANE_STEP(I, d, a, b, c, w[11], 0xbd3af235, 10); \
    VALDREX_LANE_STEP(I, c, d, a, b, w[2], 0x2ad7d2bb, 15); \
    VALDREX_LANE_STEP(I, b, c, d, a, w[9], 0xeb86d391, 21);

// Within each 128-bit part of `rows` rows r[]: words of row pairs
// interleaved into t[], then pairs of words of t[] pairs back into r[], so
// that r[4i + m] part k holds word 4k + m of rows 4i..4i+3. The kernel's
// registers have the prefix `p` (_mm512 or _mm256).
#define VALDREX_LANE_UNPACK(p, rows)                        \
    for (int i = 0; i < (rows); i += 2) {                   \
        t[i] = p##_unpacklo_epi32(r[i], r[i + 1]);          \
        t[i + 1] = p##_unpackhi_epi32(r[i], r[i + 1]);      \
    }                                                       \
    for (int i = 0; i < (rows); i += 4) {                   \
        r[i] = p##_unpacklo_epi64(t[i], t[i + 2]);          \
        r[i + 1] = p##_unpackhi_epi64(t[i], t[i + 2]);      \
        r[i + 2] = p##_unpacklo_epi64(t[i + 1], t[i + 3]);  \
        r[i + 3] = p##_unpackhi_epi64(t[i + 1], t[i + 3]);  \
    }

// One block on every lane: MD5's 64 steps, then the state added to what it
// was before them.
#define VALDREX_LANE_BLOCK(p, vector)                  \
    do {                                               \
        const vector a0 = a, b0 = b, c0 = c, d0 = d;   \
        VALDREX_LANE_STEPS;                            \
        a = p##_add_epi32(a, a0);                      \
        b = p##_add_epi32(b, b0);                      \
        c = p##_add_epi32(c, c0);                      \
        d = p##_add_epi32(d, d0);                      \
    } while (false)

// F, G, H and I as ternary-logic tables over (b, c, d).
#define VALDREX_LANE_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)
#define VALDREX_LANE_G(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xE4)
#define VALDREX_LANE_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)
#define VALDREX_LANE_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)
#define VALDREX_LANE_STEP(f, a, b, c, d, x, t, s)                                                    \
    a = _mm512_add_epi32(a, _mm512_add_epi32(_mm512_add_epi32(x, _mm512_set1_epi32(static_cast<int>(t##u))), \
                                             VALDREX_LANE_##f(b, c, d)));                          \
    a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b)

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused mask
// source, which its own -Wmaybe-uninitialized then flags in every caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void Blocks16(LaneState* state, const uint8_t* const* data, std::size_t blocks) {
    __m512i a = _mm512_load_si512(state->a), b = _mm512_load_si512(state->b);
    __m512i c = _mm512_load_si512(state->c), d = _mm512_load_si512(state->d);
    for (std::size_t block = 0; block < blocks; ++block) {
        __m512i r[16], t[16], w[16];
        for (int lane = 0; lane < 16; ++lane) r[lane] = _mm512_loadu_si512(data[lane] + 64 * block);
        // Words within each 128-bit quarter, then the quarters across rows.
        VALDREX_LANE_UNPACK(_mm512, 16);
        // r[4i + m] quarter k: word 4k + m of rows 4i..4i+3.
        for (int m = 0; m < 4; ++m) {
            const __m512i x0 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x44);
            const __m512i x1 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xEE);
            const __m512i x2 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x44);
            const __m512i x3 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xEE);
            w[m] = _mm512_shuffle_i32x4(x0, x2, 0x88);
            w[4 + m] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
            w[8 + m] = _mm512_shuffle_i32x4(x1, x3, 0x88);
            w[12 + m] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
        }
        VALDREX_LANE_BLOCK(_mm512, __m512i);
    }
    _mm512_store_si512(state->a, a);
    _mm512_store_si512(state->b, b);
    _mm512_store_si512(state->c, c);
    _mm512_store_si512(state->d, d);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#undef VALDREX_LANE_F
#undef VALDREX_LANE_G
#undef VALDREX_LANE_H
#undef VALDREX_LANE_I
#undef VALDREX_LANE_STEP

#define VALDREX_LANE_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
#define VALDREX_LANE_G(b, c, d) _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c))
#define VALDREX_LANE_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
#define VALDREX_LANE_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))
#define VALDREX_LANE_STEP(f, a, b, c, d, x, t, s)                                                    \
    a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(static_cast<int>(t##u))), \
                                             VALDREX_LANE_##f(b, c, d)));                          \
    a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(a, s), _mm256_srli_epi32(a, 32 - (s))), b)

__attribute__((target("avx2"))) void Blocks8(LaneState* state, const uint8_t* const* data, std::size_t blocks) {
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->a));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->b));
    __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->c));
    __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->d));
    for (std::size_t block = 0; block < blocks; ++block) {
        __m256i w[16];
        // Words 0-7 of the eight rows, then words 8-15.
        for (int half = 0; half < 2; ++half) {
            __m256i r[8], t[8];
            for (int lane = 0; lane < 8; ++lane)
                r[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[lane] + 64 * block + 32 * half));
            VALDREX_LANE_UNPACK(_mm256, 8);
            // r[4i + m] half k: word 4k + m of rows 4i..4i+3.
            for (int m = 0; m < 4; ++m) {
                w[8 * half + m] = _mm256_permute2x128_si256(r[m], r[4 + m], 0x20);
                w[8 * half + 4 + m] = _mm256_permute2x128_si256(r[m], r[4 + m], 0x31);
            }
        }
        VALDREX_LANE_BLOCK(_mm256, __m256i);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->a), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->b), b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->c), c);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->d), d);
}

#undef VALDREX_LANE_F
#undef VALDREX_LANE_G
#undef VALDREX_LANE_H
#undef VALDREX_LANE_I
#undef VALDREX_LANE_STEP
#undef VALDREX_LANE_STEPS
#undef VALDREX_LANE_UNPACK
#undef VALDREX_LANE_BLOCK

std::size_t WidestPath() {
    static const std::size_t widest = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return std::size_t{16};
        if (__builtin_cpu_supports("avx2")) return std::size_t{8};
        return std::size_t{1};
    }();
    return widest;
}

#else

std::size_t WidestPath() { return 1; }

#endif

std::atomic<std::size_t> g_limit{0};

#if defined(__x86_64__)

void StartLane(LaneState* state, std::size_t lane) {
    state->a[lane] = 0x67452301u;
    state->b[lane] = 0xefcdab89u;
    state->c[lane] = 0x98badcfeu;
    state->d[lane] = 0x10325476u;
}

// Finishes a message from its lane's state after `done` whole blocks: the
// rest is hashed alone.
void FinishLane(const LaneState& state, std::size_t lane, const MD5Lane& message, std::size_t done) {
    MD5Context context;
    MD5Init(&context);
    context.state[0] = state.a[lane];
    context.state[1] = state.b[lane];
    context.state[2] = state.c[lane];
    context.state[3] = state.d[lane];
    context.bitCount = static_cast<uint64_t>(done) * 512;
    MD5Update(&context, static_cast<const uint8_t*>(message.data) + done * 64, message.length - done * 64);
    MD5Final(&context, message.digest);
}

// Hashes the messages on `width` lanes, each lane taking the next message
// as soon as its own has no whole block left, so that one short message
// does not leave the other lanes' long ones to be finished one at a time.
// Each pass runs the lanes for the fewest whole blocks any of them has
// left; an idle lane repeats a busy one's data and its result is dropped.
// When a single message is left it is finished alone, which is as fast.
void HashLanes(const MD5Lane* messages, std::size_t count, std::size_t width, LaneBlocks blocks) {
    LaneState state;
    const uint8_t* data[kMaxLanes] = {};
    std::size_t owner[kMaxLanes];  // the message in each lane, or count
    std::size_t done[kMaxLanes] = {};
    std::size_t next = 0;
    std::size_t busy = 0;
    // A message without a whole block never enters a lane.
    auto take = [&](std::size_t lane) {
        owner[lane] = count;
        while (next < count && messages[next].length < 64) {
            MD5(messages[next].digest, messages[next].data, messages[next].length);
            ++next;
        }
        if (next == count) return;
        owner[lane] = next++;
        done[lane] = 0;
        data[lane] = static_cast<const uint8_t*>(messages[owner[lane]].data);
        StartLane(&state, lane);
        ++busy;
    };
    for (std::size_t lane = 0; lane < width; ++lane) take(lane);
    while (busy > 1) {
        std::size_t step = SIZE_MAX;
        std::size_t any = 0;
        for (std::size_t lane = 0; lane < width; ++lane) {
            if (owner[lane] == count) continue;
            step = std::min(step, messages[owner[lane]].length / 64 - done[lane]);
            any = lane;
        }
        for (std::size_t lane = 0; lane < width; ++lane)
            if (owner[lane] == count) data[lane] = data[any];
        blocks(&state, data, step);
        for (std::size_t lane = 0; lane < width; ++lane) {
            if (owner[lane] == count) continue;
            done[lane] += step;
            data[lane] += step * 64;
            if (done[lane] < messages[owner[lane]].length / 64) continue;
            FinishLane(state, lane, messages[owner[lane]], done[lane]);
            --busy;
            take(lane);
        }
    }
    // A lane falls idle only once every message has been taken.
    for (std::size_t lane = 0; lane < width; ++lane)
        if (owner[lane] != count) FinishLane(state, lane, messages[owner[lane]], done[lane]);
}

#endif

}  // namespace

std::size_t MD5LaneWidth() {
    const std::size_t widest = WidestPath();
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit == 0 || limit >= widest) return widest;
    return limit >= 8 && widest >= 8 ? 8 : 1;
}

void MD5Lanes(const MD5Lane* lanes, std::size_t count) {
    const std::size_t width = MD5LaneWidth();
#if defined(__x86_64__)
    if (width > 1 && count > 1) {
        HashLanes(lanes, count, width, width == 16 ? Blocks16 : Blocks8);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) MD5(lanes[i].digest, lanes[i].data, lanes[i].length);
}

void MD5LimitLanes(std::size_t width) { g_limit.store(width, std::memory_order_relaxed); }

}  // namespace Hash
}  // namespace Valdrex
