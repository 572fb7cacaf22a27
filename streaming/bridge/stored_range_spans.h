// Where a byte range of a file's stored bytes lies in the archive's core
// file. A stored file occupies, from its block position (counted from the
// archive header, which stands at the location's header offset):
//
//   rel 0   the stored bytes, S of them (the block's stored size)
//   rel S   with an MD5 chunk size c > 0, ceil(S / c) MD5s of 16 bytes;
//           MD5 i covers stored bytes [i * c, min((i + 1) * c, S))
//
// so the stored range [offset, end) needs the data at rel offset and the
// MD5s floor(offset / c) to ceil(end / c) - 1. When the two touch (the
// range runs to S and starts in the first chunk) they are one range.
#pragma once

#include "streaming/bridge/location_requests.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

struct CoreRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// At most two ranges of the archive's core file: the MD5s first, then the
// data (the order in which they are asked for).
struct CoreRanges {
    CoreRange range[2];
    int count = 0;
};

// Where the located file's stored bytes start in the core file.
uint64_t StoredBase(const FileLocation& location);

// The ranges of the stored range [offset, offset + length), cut to the
// stored size (nothing for an offset at or past it, or a length of 0).
// False, with nothing, when the file's span does not fit the core file's
// signed 64-bit positions (a damaged entry).
bool StoredRangeToCore(const FileLocation& location, uint64_t offset, uint64_t length, CoreRanges* out);

// The file's whole span: its stored bytes and every MD5 after them.
bool WholeSpanToCore(const FileLocation& location, CoreRanges* out);

}  // namespace Streaming
}  // namespace Valdrex
