/*
 * Checks the arithmetic behind a download, without any server. MapDataRange turns a data range
 * into an inclusive range of the stream, where a 32-character digest follows each block, and
 * returns how many leading bytes to skip. PlanSplitRanges cuts that range into parts, and
 * VerifyMd5Blocks checks the received blocks and strips their digests.
 */
#include "streaming/transport/transport.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"

#include <gtest/gtest.h>

namespace {

namespace T = Valdrex::Streaming::Transport;

std::string Digest(const std::string& data, bool upper = true) {
    const auto digest = Valdrex::Hash::MD5Digest(data.data(), data.size());
    // 32 hex digits and the terminating zero.
    char text[33];
    Valdrex::Hex::FromDigest(digest.data(), text, sizeof text);
    std::string out = text;
    if (!upper)
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The digits are upper case unless `upper` is false; the check has to accept both.
    return out;
}

// With blocks of 4 and parts of 8, a block takes 36 stream bytes and a part 72. Data bytes 6 to 9
// lie in blocks 1 and 2, stream bytes 36 to 107: part 0 supplies 36 to 71, part 1 supplies 0 to
// 35, and two bytes are skipped.
TEST(TransportPlan, RangesWidenToWholeBlocksAndSplitIntoParts) {
    struct Case {
        const char* name;
        int64_t size, offset;
        uint32_t count;
        int32_t md5size, splitsize;
        int64_t skip;
        std::vector<std::tuple<std::string, int64_t, int64_t>> parts;
    } cases[] = {
        {"inside the second block", 100, 5, 3, 4, 8, 1, {{"f.0", 36, 71}}},
        {"the last, short block", 7, 4, 3, 4, 8, 0, {{"f.0", 36, 70}}},
        {"first byte", 100, 0, 1, 4, 8, 0, {{"f.0", 0, 35}}},
        {"last byte of a block", 100, 3, 1, 4, 8, 3, {{"f.0", 0, 35}}},
        {"across two blocks", 100, 2, 4, 4, 8, 2, {{"f.0", 0, 71}}},
        {"across a part boundary", 100, 6, 4, 4, 8, 2, {{"f.0", 36, 71}, {"f.1", 0, 35}}},
        {"third part", 100, 17, 2, 4, 8, 1, {{"f.2", 0, 35}}},
        {"unsplit", 100, 6, 4, 4, 0, 2, {{"f", 36, 107}}},
        {"a block as large as a part", 10, 0, 10, 10, 10, 0, {{"f.0", 0, 41}}},
    };
    for (const Case& c : cases) {
        int64_t first = 0, last = 0;
        EXPECT_EQ(T::MapDataRange(c.size, c.offset, c.count, c.md5size, &first, &last), c.skip) << c.name;
        std::vector<T::PlannedPart> parts;
        T::PlanSplitRanges("f", first, last, c.splitsize, c.md5size, &parts);
        ASSERT_EQ(parts.size(), c.parts.size()) << c.name;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].name, std::get<0>(c.parts[i])) << c.name;
            EXPECT_EQ(parts[i].first, std::get<1>(c.parts[i])) << c.name;
            EXPECT_EQ(parts[i].last, std::get<2>(c.parts[i])) << c.name;
        }
    }
}

// The largest mappable file has n = kMax / 96 blocks of 64 bytes, so its stream of 96 * n bytes
// still fits. Its last byte lies in the block at 96 * (n - 1), after 63 skipped bytes, and that
// block's digest ends at 96 * n - 1. One-byte blocks take 33 stream bytes each, far past the limit
// for an offset near kMax / 2.
TEST(TransportPlan, PositionsThatDoNotFit64BitsAreRefusedNotWrapped) {
    constexpr int64_t kMax = INT64_MAX;
    struct Case {
        const char* name;
        int64_t size, offset;
        uint32_t count;
        int32_t md5size;
        int64_t skip;  // -1: refused
        int64_t first, last;
    } cases[] = {
        {"plain, up to the last position", kMax, kMax - 9, 10, 0, 0, kMax - 9, kMax},
        {"plain, past the last position", kMax, kMax - 9, 11, 0, -1, 0, 0},
        {"digests push a huge offset past 64 bits", kMax, kMax - 100, 10, 64, -1, 0, 0},
        {"one-byte blocks double the stream", kMax / 2, kMax / 2 - 2, 1, 1, -1, 0, 0},
        {"the largest mappable file, last byte", 64 * (kMax / 96) , 64 * (kMax / 96) - 1, 1, 64, 63,
         64 * (kMax / 96) - 64 + (kMax / 96 - 1) * 32, 64 * (kMax / 96) - 1 + (kMax / 96) * 32},
        {"a negative offset", 100, -1, 1, 4, -1, 0, 0},
        {"a negative size", -5, 0, 1, 4, -1, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t first = 0, last = 0;
        EXPECT_EQ(T::MapDataRange(c.size, c.offset, c.count, c.md5size, &first, &last), c.skip) << c.name;
        // A refused range has no positions to compare.
        if (c.skip >= 0) {
            EXPECT_EQ(first, c.first) << c.name;
            EXPECT_EQ(last, c.last) << c.name;
        }
    }
}

TEST(TransportPlan, BlockDigestsAreCheckedAndStripped) {
    const std::string good = "abcd" + Digest("abcd") + "efgh" + Digest("efgh", false) + "ij" + Digest("ij");
    std::string damagedDigest = good;
    // Index 10 lies in the first digest, at 4 to 35. The replacement is another hex digit, so only
    // the comparison can find it.
    damagedDigest[10] = damagedDigest[10] == '0' ? '1' : '0';
    std::string damagedData = good;
    // Index 37 is the "f" of the second block, whose data starts at 36.
    damagedData[37] = 'X';
    struct Case {
        const char* name;
        std::string received;
        bool ok;
        std::string data;
    } cases[] = {
        {"upper and lower case digests", good, true, "abcdefghij"},
        {"one block", "xy" + Digest("xy"), true, "xy"},
        {"damaged digest", damagedDigest, false, ""},
        {"damaged data", damagedData, false, ""},
        {"a digest without data", Digest("x"), false, ""},
        {"cut inside a digest", good.substr(0, 50), false, ""},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        // The check strips the digests from the string it is given, so it works on a copy.
        std::string received = c.received;
        EXPECT_EQ(T::VerifyMd5Blocks(&received, 4), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(received, c.data) << c.name;
        }
    }
    std::string any = good;
    EXPECT_FALSE(T::VerifyMd5Blocks(&any, 0));
}

}  // namespace
