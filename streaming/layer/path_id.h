// Path ids: every streamed path is interned into a 32-bit id (1 upwards, 0
// meaning none), so that manifest entries, storage entries and open
// streaming handles are found by one integer. Paths are normalised first
// ("\" becomes "/", made absolute, one trailing separator stripped, ASCII
// lower case), so spellings that differ in case or separators share an id;
// each raw spelling is cached.
//
// Thread safety: one process-wide mutex around every lookup and insertion.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// The id of `path`; 0 when it is null or cannot be made absolute.
uint32_t GetPathId(const char* path);

// Empties both tables (streaming shutdown); the counter keeps counting, so
// an id is never given to a second path.
void ResetStreamingPathIds();

}  // namespace Streaming
}  // namespace Valdrex
