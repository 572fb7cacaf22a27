/*
 * Checks that hashing many messages side by side gives the digests that hashing them one at a time
 * gives. The lane count is capped in turn at each width the CPU offers, and a guard lifts the cap
 * afterwards. A fixed published digest backs up the comparison between the two routes.
 */
#include "core/hash/md5.h"
#include "core/hash/md5_lanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Valdrex;

struct LaneLimit {
    explicit LaneLimit(std::size_t width) { Hash::MD5LimitLanes(width); }
    // A limit of 0 means no limit, and the destructor also runs when an ASSERT leaves the test
    // early.
    ~LaneLimit() { Hash::MD5LimitLanes(0); }
};

// The same seed gives the same bytes. The top byte is used because the low bits of such a sequence
// repeat after short runs.
std::vector<uint8_t> Bytes(std::size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// Every path the CPU has (the lanes of AVX-512 and of AVX2, and one at a
// time) gives MD5's digest for each message: lengths around the padding's
// edges, the same length in every lane, and more messages than lanes.
TEST(HashMD5Lanes, EveryPathGivesTheDigestOfEachMessage) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    // 55 bytes are the most that fit one block with padding (55 + 1 + 8 = 64); 56 need a second,
    // and 119 and 120 repeat this a block later.
    const std::vector<std::size_t> mixed = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 4099, 65536, 8191, 777, 64 * 40 + 5};
    // More messages than lanes, short and long interleaved, so that lanes
    // take new messages at different blocks of the others.
    std::vector<std::size_t> refill;
    // Message 5 has 64 * 6 * 13 + 5 = 4997 bytes, and message 6 just 76.
    for (std::size_t i = 0; i < 41; ++i) refill.push_back(i % 5 == 0 ? 64 * (i + 1) * 13 + i : 64 * (i % 3) + 70 + i);
    const Case cases[] = {
        {"mixed lengths, more than sixteen", mixed},
        {"equal whole blocks", std::vector<std::size_t>(16, 64 * 300)},
        {"equal with a tail", std::vector<std::size_t>(9, 64 * 77 + 33)},
        {"one short among long ones", {64 * 50, 64 * 50, 3, 64 * 50, 64 * 50}},
        {"a single message", {4096}},
        {"two messages", {64 * 9, 64 * 9 + 1}},
        {"lanes refilled as short ones end", refill},
        {"none with a whole block", {0, 5, 63, 17, 1, 62, 33, 9, 40}},
        {"one long among blockless ones", {3, 64 * 200 + 7, 0, 12, 63}},
    };
    std::vector<std::size_t> widths = {1};
    // The width is read here while no limit is set; under one, wider paths would be missed.
    for (std::size_t width : {8, 16})
        if (Hash::MD5LaneWidth() >= width) widths.push_back(width);
    for (std::size_t width : widths) {
        LaneLimit limit(width);
        // Without this check a limit that had no effect would test the same path repeatedly.
        ASSERT_EQ(Hash::MD5LaneWidth(), width);
        for (const Case& c : cases) {
            std::vector<std::vector<uint8_t>> messages;
            for (std::size_t i = 0; i < c.lengths.size(); ++i)
                messages.push_back(Bytes(c.lengths[i], static_cast<uint32_t>(i * 7919 + c.lengths[i])));
            std::vector<Hash::MD5Value> digests(messages.size());
            std::vector<Hash::MD5Lane> lanes(messages.size());
            // The lanes hold plain pointers, so messages and digests must already have their final
            // size.
            for (std::size_t i = 0; i < messages.size(); ++i)
                lanes[i] = {messages[i].data(), messages[i].size(), digests[i].data()};
            Hash::MD5Lanes(lanes.data(), lanes.size());
            for (std::size_t i = 0; i < messages.size(); ++i)
                EXPECT_EQ(digests[i], Hash::MD5Digest(messages[i].data(), messages[i].size()))
                    << c.name << ", " << width << " lanes, message " << i << " of " << c.lengths[i] << " bytes";
        }
    }
}

TEST(HashMD5Lanes, KnownDigestInEveryLane) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // Sized up front, so the pointers taken below stay valid while lanes grows.
    std::vector<Hash::MD5Value> digests(16);
    std::vector<Hash::MD5Lane> lanes;
    for (auto& digest : digests) lanes.push_back({text.data(), text.size(), digest.data()});
    Hash::MD5Lanes(lanes.data(), lanes.size());
    const Hash::MD5Value expected = {0x9e, 0x10, 0x7d, 0x9d, 0x37, 0x2b, 0xb6, 0x82,
                                     0x6b, 0xd8, 0x1d, 0x35, 0x42, 0xa4, 0x19, 0xd6};
    for (const auto& digest : digests) EXPECT_EQ(digest, expected);
}

}  // namespace
