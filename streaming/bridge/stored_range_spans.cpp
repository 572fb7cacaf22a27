/*
 * Maps a range of stored bytes to positions in the core file, with the MD5s that cover it. The
 * file's full span is checked against the signed 64-bit limit before any position is formed, and
 * the range is cut to the stored size after that.
 */
#include "streaming/bridge/stored_range_spans.h"

#include <algorithm>
#include <limits>

namespace Valdrex {
namespace Streaming {

namespace {

constexpr uint64_t kMd5Bytes = 16;
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Adding the remainder test to the quotient avoids n + d - 1, which could wrap for a large n.
uint64_t CeilDiv(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// The MD5 area of `stored` bytes, false when it does not fit.
bool Md5AreaBytes(uint64_t stored, uint32_t chunk, uint64_t* out) {
    if (chunk == 0) {
        *out = 0;
        return true;
    }
    const uint64_t count = CeilDiv(stored, chunk);
    if (count > kMaxPosition / kMd5Bytes) return false;
    *out = count * kMd5Bytes;
    return true;
}

}  // namespace

uint64_t StoredBase(const FileLocation& location) { return location.headerOffset + location.block.position; }

bool StoredRangeToCore(const FileLocation& location, uint64_t offset, uint64_t length, CoreRanges* out) {
    out->count = 0;
    const uint64_t stored = location.block.storedSize;
    const uint32_t chunk = location.md5ChunkSize;
    uint64_t md5Area = 0;
    // Each test subtracts from the limit instead of adding to the value, so the tests cannot wrap
    // themselves. StoredBase is safe to add up only after them.
    if (location.headerOffset > kMaxPosition || location.block.position > kMaxPosition - location.headerOffset ||
        !Md5AreaBytes(stored, chunk, &md5Area))
        return false;
    const uint64_t base = StoredBase(location);
    if (stored > kMaxPosition - base || md5Area > kMaxPosition - base - stored) return false;
    if (offset >= stored || length == 0) return true;
    // The length is cut before the end is computed, so a huge length cannot overflow the sum.
    const uint64_t count = std::min(length, stored - offset);
    const uint64_t end = offset + count;
    if (chunk == 0) {
        out->range[out->count++] = {base + offset, count};
        return true;
    }
    // With base 1000, 250 stored bytes and chunks of 100, offset 120 and length 50 give end 170
    // and first 1: one MD5 at 1266 (16 bytes), then data at 1120 (50 bytes).
    const uint64_t first = offset / chunk;
    const uint64_t md5Offset = base + stored + kMd5Bytes * first;
    const uint64_t md5Length = kMd5Bytes * (CeilDiv(end, chunk) - first);
    if (end == stored && first == 0) {
        out->range[out->count++] = {base + offset, count + md5Length};
        return true;
    }
    out->range[out->count++] = {md5Offset, md5Length};
    out->range[out->count++] = {base + offset, count};
    return true;
}

bool WholeSpanToCore(const FileLocation& location, CoreRanges* out) {
    return StoredRangeToCore(location, 0, location.block.storedSize, out);
}

}  // namespace Streaming
}  // namespace Valdrex
