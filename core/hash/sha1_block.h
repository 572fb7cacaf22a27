// The block transforms behind SHA1Update: portable code, and on x86-64 one
// through the CPU's SHA instructions, used when cpuid reports them.
// Internal to the hash module; SHA1ForcePortable (sha1.h) picks for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Detail {

void SHA1BlocksPortable(uint32_t state[5], const uint8_t* blocks, std::size_t count);

// Whether this CPU has the SHA extensions (with SSSE3 and SSE4.1).
bool SHA1HasShaInstructions();
// Only to be called when SHA1HasShaInstructions().
void SHA1BlocksShaInstructions(uint32_t state[5], const uint8_t* blocks, std::size_t count);

}  // namespace Detail
}  // namespace Valdrex
