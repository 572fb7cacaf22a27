// The name hash of the classic tables: a 32-bit hash of a file's name in
// one of five types (0 start index in the hash table, 1 and 2 the two name
// hashes of a hash entry, 3 the key of an encrypted file). Names are
// normalised byte by byte before hashing ("a"-"z" to upper case, "/" to
// "\"), so "A/b" and "a\B" hash alike. The 64-bit hash of the HET table is
// another function (archive/table/het_table.h).
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

enum HashType : uint32_t {
    HASH_TYPE_INDEX = 0,
    HASH_TYPE_NAME_A = 1,
    HASH_TYPE_NAME_B = 2,
    HASH_TYPE_FILE_KEY = 3,
};

// The normalised form of one name byte.
inline uint8_t NormalizeNameByte(uint8_t c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 'A');
    }
    return c == '/' ? static_cast<uint8_t>('\\') : c;
}

// Hash of a NUL-terminated name; an empty (or null) name gives the first
// seed. Types above 3 are taken modulo 4.
uint32_t HashName(const char* name, uint32_t type);

// Hash A in the low half, hash B in the high half (one pass over the name).
uint64_t NameHashPair(const char* name);

}  // namespace Vellio
}  // namespace Valdrex
