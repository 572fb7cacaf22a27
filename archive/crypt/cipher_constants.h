// The fixed values of the name hash and the table cipher: a 5 x 256 table of
// 32-bit words (rows 0-3 for the hash types, row 4 for the cipher), the two
// hash seeds, the cipher seed (equal to the second hash seed), the multiplier
// and addend that advance the running values, the key schedule's constant
// and shift distances, and the keys of the hash and block tables.
//
// Every value is ours: the table, the seeds, the schedule constant and the
// two table keys are the successive outputs of splitmix64 started from
// kGeneratorSeed (the high 32 bits of each output, in the order listed
// below), computed at compile time. Every reader and writer of our archives
// (library, test builder, stand-ins) must use these same values; changing
// any of them makes every existing archive unreadable.
#pragma once

#include <array>
#include <cstdint>

namespace Valdrex {
namespace Vellio {
namespace Cipher {

// "Cardhave" in ASCII, read as a big-endian number.
constexpr uint64_t kGeneratorSeed = 0x4361726468617665ull;

// One step of splitmix64: advances the state and returns the next output.
constexpr uint64_t SplitMix64(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr int kRows = 5;
constexpr int kCipherRow = 4;
using Table = std::array<std::array<uint32_t, 256>, kRows>;

// Output order: 1280 table words row by row, then hash seed 1, hash seed 2,
// the schedule constant, the hash table key, the block table key.
constexpr uint32_t GeneratedWord(int index) {
    uint64_t state = kGeneratorSeed;
    uint64_t out = 0;
    for (int i = 0; i <= index; ++i) {
        out = SplitMix64(state);
    }
    return static_cast<uint32_t>(out >> 32);
}

constexpr Table MakeTable() {
    Table table{};
    uint64_t state = kGeneratorSeed;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < 256; ++column) {
            table[row][column] = static_cast<uint32_t>(SplitMix64(state) >> 32);
        }
    }
    return table;
}

constexpr int kTableWords = kRows * 256;
constexpr uint32_t kHashSeed1 = GeneratedWord(kTableWords + 0);
constexpr uint32_t kHashSeed2 = GeneratedWord(kTableWords + 1);
constexpr uint32_t kCipherSeed = kHashSeed2;
constexpr uint32_t kScheduleConstant = GeneratedWord(kTableWords + 2);
constexpr uint32_t kHashTableKey = GeneratedWord(kTableWords + 3);
constexpr uint32_t kBlockTableKey = GeneratedWord(kTableWords + 4);

// Chosen small odd numbers; the running value y (and the cipher's r) moves
// by y * kMultiplier + kAddend per byte or word.
constexpr uint32_t kMultiplier = 37;
constexpr uint32_t kAddend = 109;

// Key schedule: ((~key << kShiftLeft) + kScheduleConstant) | (key >> kShiftRight).
constexpr int kShiftLeft = 19;
constexpr int kShiftRight = 13;

// The table, built once at compile time.
const Table& GetTable();

}  // namespace Cipher
}  // namespace Vellio
}  // namespace Valdrex
