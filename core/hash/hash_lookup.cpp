/*
 * Implements two families of hashes that take the key in 12-byte groups, adding each group to
 * three 32-bit words and mixing them. Lookup2Impl serves the older family, while Hash3Bytes and
 * HashWordImpl serve the newer one. The public functions turn a null key into length 0, seed the
 * three words and return c, or both c and b in the two-result forms. The shifts, rotations, seeds
 * and their order define the results, so changing any of them changes the hashes.
 */
#include "core/hash/hash_lookup.h"

#include <cstring>

namespace Valdrex {
namespace Hash {
namespace {

// ---- lookup2 ----

inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
    // Each step depends on the words just changed, so the lines cannot be reordered. Unsigned
    // subtraction wraps by design.
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

template <bool NoCase>
uint32_t Lookup2Impl(const unsigned char* k, std::size_t length, uint32_t initval) {
    // Bytes are widened to uint32_t before shifting, so a byte of 0x80 or more moved up by 24 bits
    // does not overflow a signed int.
    auto at = [k](std::size_t i) -> uint32_t {
        unsigned char b = k[i];
        if (NoCase && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        return b;
    };
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    std::size_t len = length, i = 0;
    // A key of exactly 12 bytes is consumed here, unlike in Hash3Bytes. A 14-byte key takes one
    // round and leaves bytes 12 and 13 for the switch, which adds both to a.
    for (; len >= 12; len -= 12, i += 12) {
        a += at(i) + (at(i + 1) << 8) + (at(i + 2) << 16) + (at(i + 3) << 24);
        b += at(i + 4) + (at(i + 5) << 8) + (at(i + 6) << 16) + (at(i + 7) << 24);
        c += at(i + 8) + (at(i + 9) << 8) + (at(i + 10) << 16) + (at(i + 11) << 24);
        Mix2(a, b, c);
    }
    // The full length is added, not the remainder, so keys that differ just in trailing zero bytes
    // still feed different values into the mix.
    c += static_cast<uint32_t>(length);
    switch (len) {  // the low byte of c is reserved for the length
        // The cases fall through on purpose, so that entering at the remaining length adds that
        // byte and those before it.
        case 11: c += at(i + 10) << 24; [[fallthrough]];
        case 10: c += at(i + 9) << 16; [[fallthrough]];
        case 9: c += at(i + 8) << 8; [[fallthrough]];
        case 8: b += at(i + 7) << 24; [[fallthrough]];
        case 7: b += at(i + 6) << 16; [[fallthrough]];
        case 6: b += at(i + 5) << 8; [[fallthrough]];
        case 5: b += at(i + 4); [[fallthrough]];
        case 4: a += at(i + 3) << 24; [[fallthrough]];
        case 3: a += at(i + 2) << 16; [[fallthrough]];
        case 2: a += at(i + 1) << 8; [[fallthrough]];
        case 1: a += at(i); break;
        default: break;
    }
    // This runs even with no bytes left, so an empty key is mixed too.
    Mix2(a, b, c);
    return c;
}

// ---- lookup3 ----

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each rotation uses the word changed just before it, which makes the statement order part of the
// hash.
inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

// Used once, after the last group of a non-empty key has been added; Mix3 handles the groups
// before it.
inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

inline uint32_t Little32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint32_t Big32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads the last 1-12 bytes as whole words padded with zeros, which is
// what the byte-wise tail switch of the published code adds up to.
template <bool Big>
inline uint32_t TailWord(const unsigned char* p, std::size_t available) {
    // Zero padding keeps the read inside the key. Two remaining bytes 0x11 0x22 give 0x00002211 in
    // little-endian order and 0x11220000 in big-endian order.
    unsigned char word[4] = {0, 0, 0, 0};
    std::memcpy(word, p, available < 4 ? available : 4);
    return Big ? Big32(word) : Little32(word);
}

// The byte loop of hashlittle2 and hashbig; an empty key gets no final
// mixing and leaves a, b and c as seeded.
template <bool Big>
void Hash3Bytes(const unsigned char* k, std::size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // Strictly greater than 12, so that the last group, even a full one, gets Final3 in place of
    // Mix3. A 24-byte key runs one round here and leaves 12 bytes for the tail.
    while (length > 12) {
        a += Big ? Big32(k) : Little32(k);
        b += Big ? Big32(k + 4) : Little32(k + 4);
        c += Big ? Big32(k + 8) : Little32(k + 8);
        Mix3(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) return;
    a += TailWord<Big>(k, length);
    // The length tests keep p from pointing past the key and stop available - 4 or - 8 from
    // wrapping below zero.
    if (length > 4) b += TailWord<Big>(k + 4, length - 4);
    if (length > 8) c += TailWord<Big>(k + 8, length - 8);
    Final3(a, b, c);
}

}  // namespace

uint32_t Lookup2(const void* data, std::size_t length, uint32_t initval) {
    // With the length at 0 the null pointer is never read, and the result depends on initval
    // alone.
    if (data == nullptr) length = 0;
    return Lookup2Impl<false>(static_cast<const unsigned char*>(data), length, initval);
}
uint32_t Lookup2(const char* text, uint32_t initval) {
    return Lookup2(text, text != nullptr ? std::strlen(text) : 0, initval);
}
uint32_t Lookup2NoCase(const void* data, std::size_t length, uint32_t initval) {
    if (data == nullptr) length = 0;
    return Lookup2Impl<true>(static_cast<const unsigned char*>(data), length, initval);
}
uint32_t Lookup2NoCase(const char* text, uint32_t initval) {
    return Lookup2NoCase(text, text != nullptr ? std::strlen(text) : 0, initval);
}

// Both pc and pb must be valid, as they are read before being overwritten. With *pb at 0, the
// value left in *pc equals HashLittle with *pc as initval.
void Lookup3(const void* data, std::size_t length, uint32_t* pc, uint32_t* pb) {
    if (data == nullptr) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + *pc;
    c += *pb;
    Hash3Bytes<false>(static_cast<const unsigned char*>(data), length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t HashLittle(const void* data, std::size_t length, uint32_t initval) {
    if (data == nullptr) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    Hash3Bytes<false>(static_cast<const unsigned char*>(data), length, a, b, c);
    return c;
}

uint32_t HashBig(const void* data, std::size_t length, uint32_t initval) {
    if (data == nullptr) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    Hash3Bytes<true>(static_cast<const unsigned char*>(data), length, a, b, c);
    return c;
}

namespace {

// Follows the same pattern as Hash3Bytes but counts in words: the last 1 to 3 words are held back
// for Final3, and a count of 0 leaves the seeds unmixed.
void HashWordImpl(const uint32_t* k, std::size_t count, uint32_t& a, uint32_t& b, uint32_t& c) {
    while (count > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix3(a, b, c);
        count -= 3;
        k += 3;
    }
    switch (count) {
        case 3: c += k[2]; [[fallthrough]];
        case 2: b += k[1]; [[fallthrough]];
        case 1:
            a += k[0];
            Final3(a, b, c);
            break;
        default: break;
    }
}

}  // namespace

uint32_t HashWord(const uint32_t* words, std::size_t count, uint32_t initval) {
    if (words == nullptr) count = 0;
    uint32_t a, b, c;
    // The seed uses the length in bytes, so 3 words add 12. On a little-endian host the result
    // therefore matches HashLittle over the same memory.
    a = b = c = 0xdeadbeefu + (static_cast<uint32_t>(count) << 2) + initval;
    HashWordImpl(words, count, a, b, c);
    return c;
}

void HashWord2(const uint32_t* words, std::size_t count, uint32_t* pc, uint32_t* pb) {
    if (words == nullptr) count = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + (static_cast<uint32_t>(count) << 2) + *pc;
    // The second seed goes into c alone, as in Lookup3, so with *pb at 0 the first result equals
    // HashWord's.
    c += *pb;
    HashWordImpl(words, count, a, b, c);
    *pc = c;
    *pb = b;
}

}  // namespace Hash
}  // namespace Valdrex
