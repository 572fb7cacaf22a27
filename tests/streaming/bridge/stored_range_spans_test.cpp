/*
 * Checks how a byte range of a stored file is turned into the ranges to fetch from the core file,
 * MD5s included. Location builds a file whose header stands at 1000, StoredRangeToCore does the
 * mapping, and Ranges turns the result into pairs that can be compared. One table covers ranges
 * that map, cut or come out empty; the other covers files that reach beyond signed 64-bit
 * positions.
 */
#include "streaming/bridge/stored_range_spans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

namespace S = Valdrex::Streaming;

S::FileLocation Location(uint64_t position, uint64_t stored, uint32_t chunk) {
    S::FileLocation location;
    location.headerOffset = 1000;
    location.block.position = position;
    location.block.storedSize = stored;
    location.md5ChunkSize = chunk;
    return location;
}

std::vector<std::pair<uint64_t, uint64_t>> Ranges(const S::CoreRanges& r) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (int i = 0; i < r.count; ++i) out.emplace_back(r.range[i].offset, r.range[i].length);
    return out;
}

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// A range from the first chunk to the end joins the MD5s behind it in one span: from offset 100
// that is 9900 + 48 bytes at 1600. Other ranges give the MD5s first, then the data.
TEST(StoredRangeToCore, PlacesTheMd5sOfARangeAfterTheStoredBytes) {
    // A file of 10000 stored bytes at core position 1000 + 500 = 1500; with
    // chunks of 4096 its three MD5s stand at 11500, 11516 and 11532.
    const struct {
        const char* name;
        uint32_t chunk;
        uint64_t offset, length;
        Spans spans;
    } cases[] = {
        {"no MD5s", 0, 100, 50, {{1600, 50}}},
        {"no MD5s, cut to the stored size", 0, 9000, 5000, {{10500, 1000}}},
        {"the whole file is one span", 4096, 0, 10000, {{1500, 10000 + 48}}},
        {"inside the first chunk", 4096, 10, 20, {{11500, 16}, {1510, 20}}},
        {"inside the second chunk", 4096, 5000, 10, {{11516, 16}, {6500, 10}}},
        {"across a chunk boundary", 4096, 4000, 200, {{11500, 32}, {5500, 200}}},
        {"to the end from the second chunk", 4096, 5000, 5000, {{11516, 32}, {6500, 5000}}},
        {"to the end from the first chunk", 4096, 100, ~0ull, {{1600, 9900 + 48}}},
        {"a last byte", 4096, 9999, 1, {{11532, 16}, {11499, 1}}},
        {"at the end", 4096, 10000, 10, {}},
        {"past the end", 4096, 20000, 10, {}},
        {"nothing", 4096, 10, 0, {}},
        {"an offset that would overflow with its length", 4096, 9000, ~0ull - 100, {{11532, 16}, {10500, 1000}}},
    };
    for (const auto& c : cases) {
        S::CoreRanges ranges;
        // A range with nothing to fetch still succeeds, with no spans.
        ASSERT_TRUE(S::StoredRangeToCore(Location(500, 10000, c.chunk), c.offset, c.length, &ranges)) << c.name;
        EXPECT_EQ(Ranges(ranges), c.spans) << c.name;
    }
}

// The request is always the first 10 bytes, so it is the extent of the whole file that gets
// refused. With chunks of one byte, 500 stored bytes need 8000 bytes of MD5s, which cross the top
// although the data ends 500 below it.
TEST(StoredRangeToCore, RefusesASpanBeyondSignedPositions) {
    const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const struct {
        const char* name;
        uint64_t position, stored;
        uint32_t chunk;
    } cases[] = {
        {"position past the top", top, 10, 0},
        {"stored bytes past the top", 0, top, 0},
        {"MD5s past the top", top - 2000, 500, 1},
        {"an MD5 area that overflows", 0, ~0ull, 1},
    };
    for (const auto& c : cases) {
        S::CoreRanges ranges;
        // A nonzero count beforehand shows that a refusal clears it.
        ranges.count = 2;
        EXPECT_FALSE(S::StoredRangeToCore(Location(c.position, c.stored, c.chunk), 0, 10, &ranges)) << c.name;
        EXPECT_EQ(ranges.count, 0) << c.name;
    }
}

}  // namespace
