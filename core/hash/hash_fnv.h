// Fowler-Noll-Vo hashes (FNV-1a and FNV-1, 32 and 64 bits) and the hash
// functors of the string-keyed maps. String forms hash the bytes before the
// terminator, a null string as ""; the no-case forms upper-case each ASCII
// letter first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hash {

inline constexpr uint32_t kFNV32Basis = 0x811C9DC5u;
inline constexpr uint32_t kFNV32Prime = 16777619u;
inline constexpr uint64_t kFNV64Basis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFNV64Prime = 0x100000001B3ull;

uint32_t FNV1a32(const char* text, uint32_t start);
uint32_t FNV1a32Buffer(const void* data, std::size_t length, uint32_t start);
uint32_t FNV1a32Default(const void* data, std::size_t length);
uint32_t FNV1a32NoCase(const void* data, std::size_t length, uint32_t start = kFNV32Basis);
uint32_t FNV1_32(const void* data, std::size_t length, uint32_t start);
uint32_t FNV1_32(const char* text, uint32_t start);

uint32_t HashString(const char* text);
uint32_t HashStringNoCase(const char* text);

uint64_t FNV1a64(const char* text);
uint64_t FNV1a64NoCase(const char* text);
uint64_t FNV1a64NoCase(const void* data, std::size_t length);
uint64_t FNV1a64Buffer(const void* data, std::size_t length, uint64_t start);
uint64_t FNV1a64Seeded(const char* text, uint64_t start);
uint64_t FNV1a64Default(const void* data, std::size_t length);

// Hash functors of the string-keyed hash maps; an integer key is its own hash.
struct StringHash {
    uint32_t operator()(const char* text) const { return HashString(text); }
    uint32_t operator()(const char* const* text) const { return HashString(text != nullptr ? *text : nullptr); }
    uint32_t operator()(uint32_t key) const { return key; }
};

struct StringHashNoCase {
    uint32_t operator()(const char* text) const { return HashStringNoCase(text); }
    uint32_t operator()(const char* const* text) const {
        return HashStringNoCase(text != nullptr ? *text : nullptr);
    }
    uint32_t operator()(uint32_t key) const { return key; }
};

}  // namespace Hash
}  // namespace Valdrex
