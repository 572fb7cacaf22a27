// Bob Jenkins' lookup2 and lookup3 hashes. Keys are read byte by byte, so
// results do not depend on alignment or on the host's byte order: HashLittle
// and Lookup3 give the published little-endian values everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hash {

// lookup2's hash(); the no-case form adds 32 to every byte from 'A' to 'Z'.
uint32_t Lookup2(const void* data, std::size_t length, uint32_t initval);
uint32_t Lookup2(const char* text, uint32_t initval);
uint32_t Lookup2NoCase(const void* data, std::size_t length, uint32_t initval);
uint32_t Lookup2NoCase(const char* text, uint32_t initval);

// lookup3's hashlittle2: *pc and *pb seed the hash and receive its two words.
void Lookup3(const void* data, std::size_t length, uint32_t* pc, uint32_t* pb);

uint32_t HashWord(const uint32_t* words, std::size_t count, uint32_t initval);
void HashWord2(const uint32_t* words, std::size_t count, uint32_t* pc, uint32_t* pb);
uint32_t HashLittle(const void* data, std::size_t length, uint32_t initval);
uint32_t HashBig(const void* data, std::size_t length, uint32_t initval);

}  // namespace Hash
}  // namespace Valdrex
