// HVARCHIVE, the 64-bit archive handle (0 = no archive):
//
//   bits   content
//   0-7    slot number in the handle table (0..255)
//   8-39   the archive object's open serial (32 bits)
//   40-47  zero
//   48-63  the archive's priority (16 bits)
//
// Serials come from one process-wide counter that starts at 0x80000000, so a
// fresh handle is never 0. Sorted descending as unsigned numbers, handles
// put the highest priority first and, within one priority, the most
// recently opened archive first.
#pragma once

#include <cstdint>

using HVARCHIVE = uint64_t;

namespace Valdrex {
namespace Vellio {

constexpr uint32_t kFirstSerial = 0x80000000u;

// 0 when the priority (taken as unsigned) is 0x10000 or more.
inline HVARCHIVE MakeArchiveHandle(uint32_t slot, uint32_t serial, int32_t priority) {
    const uint32_t p = static_cast<uint32_t>(priority);
    if (p >= 0x10000u) {
        return 0;
    }
    return (static_cast<uint64_t>(p) << 48) | (static_cast<uint64_t>(serial) << 8) | (slot & 0xFFu);
}

inline uint32_t HandleSlot(HVARCHIVE handle) { return static_cast<uint32_t>(handle & 0xFF); }
inline uint32_t HandleSerial(HVARCHIVE handle) { return static_cast<uint32_t>(handle >> 8); }
inline uint32_t HandlePriority(HVARCHIVE handle) { return static_cast<uint32_t>(handle >> 48); }

// The two 32-bit words in which the table stores a handle.
inline uint32_t HandleLowWord(HVARCHIVE handle) { return static_cast<uint32_t>(handle); }
inline uint32_t HandleHighWord(HVARCHIVE handle) { return static_cast<uint32_t>(handle >> 32); }

}  // namespace Vellio
}  // namespace Valdrex
