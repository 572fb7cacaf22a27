/*
 * Enciphers and deciphers a buffer in place, word by word, by XOR with a stream made from the key
 * and a running value that depends on the plain words before it.
 */
#include "archive/crypt/table_cipher.h"

#include "archive/crypt/cipher_constants.h"

namespace Valdrex {
namespace Vellio {

namespace {

// Building the word from bytes makes the result independent of the host's byte order and of the
// buffer's alignment.
uint32_t LoadWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreWord(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

}  // namespace

uint32_t NextCipherKey(uint32_t key) {
    return ((~key << Cipher::kShiftLeft) + Cipher::kScheduleConstant) | (key >> Cipher::kShiftRight);
}

void DecipherBlock(void* buffer, std::size_t length, uint32_t key) {
    const auto& row = Cipher::GetTable()[Cipher::kCipherRow];
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t r = Cipher::kCipherSeed;
    for (std::size_t i = 0; i < length / 4; ++i, p += 4) {
        r += row[key & 0xFF];
        const uint32_t plain = LoadWord(p) ^ (key + r);
        StoreWord(p, plain);
        key = NextCipherKey(key);
        // r feeds on the plain word, so deciphering must start at the first word and go in order.
        r = plain + Cipher::kMultiplier * r + Cipher::kAddend;
    }
}

void EncipherBlock(void* buffer, std::size_t length, uint32_t key) {
    const auto& row = Cipher::GetTable()[Cipher::kCipherRow];
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t r = Cipher::kCipherSeed;
    for (std::size_t i = 0; i < length / 4; ++i, p += 4) {
        r += row[key & 0xFF];
        // The plain word is kept because the store overwrites it and r still needs it.
        const uint32_t plain = LoadWord(p);
        StoreWord(p, plain ^ (key + r));
        key = NextCipherKey(key);
        r = plain + Cipher::kMultiplier * r + Cipher::kAddend;
    }
}

}  // namespace Vellio
}  // namespace Valdrex
