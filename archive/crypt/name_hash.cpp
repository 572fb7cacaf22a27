#include "archive/crypt/name_hash.h"

#include "archive/crypt/cipher_constants.h"

namespace Valdrex {
namespace Vellio {

uint8_t NormalizeNameByte(uint8_t c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 'A');
    }
    if (c == '/') {
        return '\\';
    }
    return c;
}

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
        y = c + x + Cipher::kMultiplier * y + Cipher::kAddend;
    }
    return x;
}

uint64_t NameHashPair(const char* name) {
    return static_cast<uint64_t>(HashName(name, HASH_TYPE_NAME_A)) |
           (static_cast<uint64_t>(HashName(name, HASH_TYPE_NAME_B)) << 32);
}

}  // namespace Vellio
}  // namespace Valdrex
