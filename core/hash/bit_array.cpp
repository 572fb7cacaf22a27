/*
 * Keeps bits packed in bytes, either in a zeroed heap block or in storage supplied by the caller.
 * Both routes end in Wrap, which stores the pointer, the sizes and the release function that
 * Release later calls once before clearing them. The single-bit methods rely on bitCount_ being 0
 * whenever data_ is null, so their range test also guards the pointer.
 */
#include "core/hash/bit_array.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Valdrex {
namespace {

void FreeBlock(void* block) { std::free(block); }

constexpr std::array<uint8_t, 256> MakeBitCounts() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int count = 0;
        for (int v = i; v != 0; v >>= 1) count += v & 1;
        table[static_cast<std::size_t>(i)] = static_cast<uint8_t>(count);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

}  // namespace

bool BitArray::Init(uint64_t bits) {
    // Releasing first means that a failed allocation leaves an empty array, not the old contents.
    Release();
    // Rounds up to whole bytes: 9 bits take 2. For 0 bits there is no block, yet Init succeeds,
    // and free later accepts the null pointer.
    uint64_t bytes = (bits + 7) / 8;
    void* block = bytes > 0 ? std::calloc(static_cast<std::size_t>(bytes), 1) : nullptr;
    if (bytes > 0 && block == nullptr) return false;
    Wrap(static_cast<uint8_t*>(block), bits, block, FreeBlock);
    return true;
}

bool BitArray::InitCopy(const void* bytes, uint64_t bits) {
    if (!Init(bits)) return false;
    // With null bytes the array keeps the zeros from Init.
    if (bytes != nullptr && byteCount_ > 0) std::memcpy(data_, bytes, static_cast<std::size_t>(byteCount_));
    return true;
}

void BitArray::Wrap(uint8_t* data, uint64_t bits, void* block, ReleaseFunction release) {
    Release();
    data_ = data;
    bitCount_ = data != nullptr ? bits : 0;
    byteCount_ = (bitCount_ + 7) / 8;
    block_ = block;
    release_ = release;
}

void BitArray::Release() {
    if (release_ != nullptr) release_(block_);
    data_ = nullptr;
    bitCount_ = byteCount_ = 0;
    block_ = nullptr;
    release_ = nullptr;
}

void BitArray::Set(uint64_t bit) {
    if (bit < bitCount_) data_[bit / 8] = static_cast<uint8_t>(data_[bit / 8] | (1u << (bit % 8)));
}

void BitArray::Clear(uint64_t bit) {
    if (bit < bitCount_) data_[bit / 8] = static_cast<uint8_t>(data_[bit / 8] & ~(1u << (bit % 8)));
}

bool BitArray::Test(uint64_t bit) const { return bit < bitCount_ && (data_[bit / 8] >> (bit % 8)) & 1u; }

void BitArray::ClearAll() {
    if (byteCount_ > 0) std::memset(data_, 0, static_cast<std::size_t>(byteCount_));
}

bool BitArray::TestLeadingBits(const uint8_t* bytes, uint64_t byteCount, uint64_t n) {
    // Bit n lies in byte n / 8, so that byte must exist. For n = 70 at least 9 bytes are needed:
    // the 71 bits are checked as one 64-bit word, no whole bytes, and the low 7 bits of byte 8
    // with mask 0x7F.
    if (bytes == nullptr || n / 8 >= byteCount) return false;
    uint64_t bits = n + 1;
    uint64_t at = 0;
    for (uint64_t words = bits / 64; words > 0; --words, at += 8) {
        uint64_t word;
        // memcpy allows any alignment, and comparing with all ones gives the same answer in either
        // byte order.
        std::memcpy(&word, bytes + at, sizeof word);
        if (word != ~uint64_t{0}) return false;
    }
    for (uint64_t whole = (bits % 64) / 8; whole > 0; --whole, ++at) {
        if (bytes[at] != 0xFF) return false;
    }
    unsigned rest = static_cast<unsigned>(bits % 8);
    if (rest == 0) return true;
    unsigned mask = (1u << rest) - 1u;
    return (bytes[at] & mask) == mask;
}

uint64_t BitArray::CountSetBits() const {
    uint64_t count = 0;
    for (uint64_t i = 0; i < byteCount_; ++i) count += kBitCounts[data_[i]];
    return count;
}

BitArray::Span BitArray::ByteSpan(uint64_t firstBit, uint64_t lastBit) const {
    Span span{firstBit / 8, 0, nullptr};
    // Counts both end bytes: bits 5 to 17 touch bytes 0 to 2, so 3. The count is not clipped to
    // the array's size.
    if (lastBit >= firstBit) span.byteCount = lastBit / 8 - firstBit / 8 + 1;
    if (data_ != nullptr && span.firstByte < byteCount_) span.address = data_ + span.firstByte;
    return span;
}

}  // namespace Valdrex
