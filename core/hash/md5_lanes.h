// MD5 of several independent messages at once: one message per lane of the
// CPU's vector registers (16 with AVX-512, 8 with AVX2), so that one core
// hashes the blocks of a checked download many at a time. One MD5 is a
// chain of dependent steps that leaves most of a core idle; the lanes fill
// it, at about the time one message alone takes. The digests are those of
// MD5 (md5.h) whatever the path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hash {

struct MD5Lane {
    const void* data = nullptr;
    std::size_t length = 0;
    uint8_t* digest = nullptr;  // 16 bytes
};

// How many messages MD5Lanes hashes side by side on this CPU (1: none).
std::size_t MD5LaneWidth();
// Writes each message's digest. A lane whose message runs out of whole
// 64-byte blocks takes the next message, so messages of mixed lengths keep
// the lanes full; the last part of each message is hashed alone.
void MD5Lanes(const MD5Lane* lanes, std::size_t count);

// For tests: at most `width` lanes from now on (rounded down to a path the
// CPU has: 16, 8 or 1); 0 returns to the widest.
void MD5LimitLanes(std::size_t width);

}  // namespace Hash
}  // namespace Valdrex
