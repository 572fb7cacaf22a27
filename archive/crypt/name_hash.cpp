/*
 * Hashes a name by running two words, x and y, over its normalised bytes, where x mixes in a table
 * word picked by the byte and y carries the history into the next step.
 */
#include "archive/crypt/name_hash.h"

#include "archive/crypt/cipher_constants.h"

namespace Valdrex {
namespace Vellio {

uint32_t HashName(const char* name, uint32_t type) {
    const auto& row = Cipher::GetTable()[type & 3];
    uint32_t x = Cipher::kHashSeed1;
    uint32_t y = Cipher::kHashSeed2;
    if (name == nullptr) {
        return x;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        const uint8_t c = NormalizeNameByte(*p);
        x = (x + y) ^ row[c];
        // y takes in the x just computed, so these two lines cannot change places.
        y = c + x + Cipher::kMultiplier * y + Cipher::kAddend;
    }
    return x;
}

// Must give the same halves as HashName with types 1 and 2; a change to the step there has to be
// made here twice.
uint64_t NameHashPair(const char* name) {
    const auto& rowA = Cipher::GetTable()[HASH_TYPE_NAME_A];
    const auto& rowB = Cipher::GetTable()[HASH_TYPE_NAME_B];
    uint32_t xa = Cipher::kHashSeed1;
    uint32_t ya = Cipher::kHashSeed2;
    uint32_t xb = xa;
    uint32_t yb = ya;
    if (name != nullptr) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
            const uint8_t c = NormalizeNameByte(*p);
            xa = (xa + ya) ^ rowA[c];
            ya = c + xa + Cipher::kMultiplier * ya + Cipher::kAddend;
            xb = (xb + yb) ^ rowB[c];
            yb = c + xb + Cipher::kMultiplier * yb + Cipher::kAddend;
        }
    }
    return static_cast<uint64_t>(xa) | (static_cast<uint64_t>(xb) << 32);
}

}  // namespace Vellio
}  // namespace Valdrex
