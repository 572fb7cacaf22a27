// SHA-1 blocks through the SHA extensions: each sha1rnds4 does four rounds,
// sha1nexte derives the next E, and sha1msg1/sha1msg2 with a xor extend the
// message schedule four words at a time.
#include "core/hash/sha1_block.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace Valdrex {
namespace Detail {

#if defined(__x86_64__)

// The answer is worked out once, in a static local whose initialisation is thread-safe, and reused
// by later calls. Callers need a true result before they enter SHA1BlocksShaInstructions.
bool SHA1HasShaInstructions() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // __get_cpuid returns 0 when the CPU lacks the requested leaf, which counts as no support.
        // The ecx bits are taken now because the next query overwrites all four registers.
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
        const bool ssse3 = (ecx & bit_SSSE3) != 0;
        const bool sse41 = (ecx & bit_SSE4_1) != 0;
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
        const bool sha = (ebx & (1u << 29)) != 0;
        return ssse3 && sse41 && sha;
    }();
    return has;
}

// Group g covers rounds 4g..4g+3 with message words m[g & 3]. The words of
// group j >= 4 are built in m[j & 3]: sha1msg1 during group j - 3, the xor
// during j - 2, sha1msg2 during j - 1.
#define VALDREX_SHA1_GROUP(g)                                                  \
    do {                                                                       \
        if ((g) > 0) e = _mm_sha1nexte_epu32(saved, m[(g)&3]);                 \
        saved = abcd;                                                          \
        if ((g) >= 3 && (g) <= 18) m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g)&3]); \
        abcd = _mm_sha1rnds4_epu32(abcd, e, (g) / 5);                          \
        if ((g) >= 1 && (g) <= 16) m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g)&3]); \
        if ((g) >= 2 && (g) <= 17) m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g)&3]); \
    } while (0)

// The target attribute enables these instructions for this function alone, so the rest of the file
// still builds for a baseline x86-64 CPU. A count of 0 stores the state back unchanged.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA1BlocksShaInstructions(uint32_t state[5], const uint8_t* blocks,
                                                                            std::size_t count) {
    // Reverses all 16 bytes, which makes the words big-endian and puts the first one in the top
    // lane: leading bytes 61 62 63 80 become 0x61626380 there.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
        }
        // Group 0 has no earlier abcd to derive E from, so E is added to the first word directly.
        __m128i e = _mm_add_epi32(e0, m[0]);
        __m128i saved;
        // The constant g / 5 changes the round function every 20 rounds: groups 0 to 4 pass 0,
        // groups 5 to 9 pass 1. The order is fixed, as each group needs the previous one's saved
        // and schedule words.
        VALDREX_SHA1_GROUP(0);
        VALDREX_SHA1_GROUP(1);
        VALDREX_SHA1_GROUP(2);
        VALDREX_SHA1_GROUP(3);
        VALDREX_SHA1_GROUP(4);
        VALDREX_SHA1_GROUP(5);
        VALDREX_SHA1_GROUP(6);
        VALDREX_SHA1_GROUP(7);
        VALDREX_SHA1_GROUP(8);
        VALDREX_SHA1_GROUP(9);
        VALDREX_SHA1_GROUP(10);
        VALDREX_SHA1_GROUP(11);
        VALDREX_SHA1_GROUP(12);
        VALDREX_SHA1_GROUP(13);
        VALDREX_SHA1_GROUP(14);
        VALDREX_SHA1_GROUP(15);
        VALDREX_SHA1_GROUP(16);
        VALDREX_SHA1_GROUP(17);
        VALDREX_SHA1_GROUP(18);
        VALDREX_SHA1_GROUP(19);
        // saved holds abcd from before the last four rounds; its rotated A is the final E, added
        // here to the block's starting E.
        e0 = _mm_sha1nexte_epu32(saved, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef VALDREX_SHA1_GROUP

#else

bool SHA1HasShaInstructions() { return false; }

// Delegates, so that a call on another architecture still gives the right digest.
void SHA1BlocksShaInstructions(uint32_t state[5], const uint8_t* blocks, std::size_t count) {
    SHA1BlocksPortable(state, blocks, count);
}

#endif

}  // namespace Detail
}  // namespace Valdrex
