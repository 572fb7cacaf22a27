// A bit array over a heap block or over caller storage. Bit k is bit
// k % 8 of byte k / 8, least significant first. The partial files test
// their chunk bitfields with TestLeadingBits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {

class BitArray {
public:
    using ReleaseFunction = void (*)(void* block);

    struct Span {
        uint64_t firstByte;
        uint64_t byteCount;
        uint8_t* address;
    };

    BitArray() = default;
    ~BitArray() { Release(); }
    BitArray(const BitArray&) = delete;
    BitArray& operator=(const BitArray&) = delete;

    // n bits, all clear. False when the block cannot be had.
    bool Init(uint64_t bits);
    // n bits copied from bytes.
    bool InitCopy(const void* bytes, uint64_t bits);
    // n bits over caller storage; release (may be null) is called with block.
    void Wrap(uint8_t* data, uint64_t bits, void* block, ReleaseFunction release);
    // Hands the block to the release function and empties the array.
    void Release();

    // Bits outside the array are ignored (Set, Clear) or read as clear.
    void Set(uint64_t bit);
    void Clear(uint64_t bit);
    bool Test(uint64_t bit) const;
    void ClearAll();

    // True when bits 0 to n (n + 1 bits) are all set.
    bool TestLeadingBits(uint64_t n) const { return TestLeadingBits(data_, byteCount_, n); }
    // The same over a caller's bytes; false when bit n lies beyond them.
    static bool TestLeadingBits(const uint8_t* bytes, uint64_t byteCount, uint64_t n);

    uint64_t CountSetBits() const;
    // The bytes that cover bits first to last (first <= last); the address
    // is null when the first byte lies outside the array.
    Span ByteSpan(uint64_t firstBit, uint64_t lastBit) const;

    uint8_t* Data() const { return data_; }
    uint64_t BitCount() const { return bitCount_; }
    uint64_t ByteCount() const { return byteCount_; }

private:
    uint8_t* data_ = nullptr;
    uint64_t bitCount_ = 0;
    uint64_t byteCount_ = 0;
    void* block_ = nullptr;
    ReleaseFunction release_ = nullptr;
};

}  // namespace Valdrex
