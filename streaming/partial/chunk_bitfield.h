// Chunk bitfields: one presence bit per chunk of a partial file, bit i in
// bit i % 8 (least significant first) of byte i / 8, 1 = present. They are
// made, shared and freed by the one process-wide bitfield factory; the
// process starts with the built-in LocalBitfieldFactory (private memory).
//
// Thread safety: the bits are read and changed one byte at a time with
// atomic operations, so the storage thread may set bits while readers ask.
// Installing a factory is done before streaming starts.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Storage {

struct ChunkBitfield {
    uint8_t* data = nullptr;
    int32_t bitCount = 0;
    int32_t byteCount = 0;  // (bitCount + 7) / 8
    void* releaseContext = nullptr;
    void (*release)(void* context) = nullptr;

    bool Test(int64_t bit) const {
        return (__atomic_load_n(&data[bit >> 3], __ATOMIC_ACQUIRE) >> (bit & 7)) & 1;
    }
    void Set(int64_t bit) {
        __atomic_fetch_or(&data[bit >> 3], static_cast<uint8_t>(1u << (bit & 7)), __ATOMIC_RELEASE);
    }
    void Clear(int64_t bit) {
        __atomic_fetch_and(&data[bit >> 3], static_cast<uint8_t>(~(1u << (bit & 7))), __ATOMIC_RELEASE);
    }
    uint8_t LoadByte(int32_t index) const { return __atomic_load_n(&data[index], __ATOMIC_ACQUIRE); }
    void StoreByte(int32_t index, uint8_t value) { __atomic_store_n(&data[index], value, __ATOMIC_RELEASE); }
};

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    // The bitfield to use for the file at `path`: `initial` itself, or one
    // shared with other processes (then `initial` is freed). Null only when
    // neither can be had.
    virtual ChunkBitfield* OpenShared(const char* path, int64_t bitCount, ChunkBitfield* initial) = 0;
    // A zeroed bitfield of `bitCount` bits; null for a negative count, one
    // above INT32_MAX, or when memory runs out.
    virtual ChunkBitfield* Create(int64_t bitCount) = 0;
    // Gives the memory back and deletes the record; null does nothing.
    virtual void Free(ChunkBitfield* bitfield) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    ChunkBitfield* OpenShared(const char* path, int64_t bitCount, ChunkBitfield* initial) override;
    ChunkBitfield* Create(int64_t bitCount) override;
    void Free(ChunkBitfield* bitfield) override;
};

// The installed factory; the built-in local one when none is installed.
IBitfieldFactory* GetBitfieldFactory();
// Deletes the installed factory unless it is the built-in one, installs
// `factory` (owned from now on; null: the built-in one again).
void SetBitfieldFactory(IBitfieldFactory* factory);
// Mode 1 keeps the local factory; other modes raise the open-file limit and
// install the shared-memory factory.
void SelectBitfieldFactory(int32_t mode);
// Back to the built-in factory (tests).
void ClearBitfieldFactory();
// Soft open-file limit to min(hard limit, 10240); true when set.
bool RaiseOpenFileLimit();

}  // namespace Storage
}  // namespace Valdrex
