/*
 * Checks block-by-block verification of a stream in which each piece of data is followed by its
 * MD5 as 32 hex digits. The first test feeds the same stream to two walkers, one appending to a
 * string and one filling a fixed buffer that a separate hasher reads behind it. Both verdicts are
 * compared with VerifyMd5Blocks, run over the complete answer. The second test covers streams cut
 * short, empty, or started with a block size of zero, none of which may match.
 */
#include "streaming/transport/digest_block_walker.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "streaming/transport/transport.h"

#include <gtest/gtest.h>

namespace {

namespace T = Valdrex::Streaming::Transport;

// The text needs 33 chars: 32 hex digits and the terminator that the conversion to std::string
// relies on.
std::string Digest(const std::string& data) {
    const auto digest = Valdrex::Hash::MD5Digest(data.data(), data.size());
    char text[33];
    Valdrex::Hex::FromDigest(digest.data(), text, sizeof text);
    return text;
}

// The walk over bytes as they arrive answers what the check of the whole
// answer does, however the bytes are cut into pieces.
TEST(DigestBlockWalker, AgreesWithTheWholeAnswerCheckForEveryCut) {
    // With blocks of 4 the groups take 36, 36 and 34 bytes: data at 0, 36 and 72, digests at 4, 40
    // and 74.
    const std::string good = "abcd" + Digest("abcd") + "efgh" + Digest("efgh") + "ij" + Digest("ij");
    std::string damagedDigest = good;
    // Swapping between '0' and '1' keeps the digit hexadecimal and is sure to change it, whatever
    // the digest holds.
    damagedDigest[10] = damagedDigest[10] == '0' ? '1' : '0';
    std::string damagedLast = good;
    damagedLast[good.size() - 1] = damagedLast[good.size() - 1] == '0' ? '1' : '0';
    std::string damagedData = good;
    damagedData[37] = 'X';
    // A digit "0" written as a letter that is no digit must not pass for 0.
    std::string letterForZero;
    for (char c = 'a'; letterForZero.empty() && c <= 'z'; ++c) {
        const std::string data(1, c), digest = Digest(data);
        const size_t zero = digest.find('0');
        if (zero != std::string::npos) letterForZero = data + digest.substr(0, zero) + "g" + digest.substr(zero + 1);
    }
    ASSERT_FALSE(letterForZero.empty());
    std::string checked = letterForZero;
    // Pinned here on its own, because the loop below only compares verdicts and would pass if both
    // sides accepted this stream.
    EXPECT_FALSE(T::VerifyMd5Blocks(&checked, 4));
    struct Case {
        const char* name;
        std::string stream;
    } cases[] = {
        {"three blocks, the last short", good},
        {"one block", "xy" + Digest("xy")},
        {"one full block", "abcd" + Digest("abcd")},
        {"damaged digest", damagedDigest},
        {"damaged last digest", damagedLast},
        {"damaged data", damagedData},
        {"a digest without data", Digest("x")},
        {"a block and a digest without data", "abcd" + Digest("abcd") + Digest("x")},
        {"not hexadecimal", "abcd" + std::string(32, 'z')},
        {"a zero digit written as a letter", letterForZero},
    };
    for (const Case& c : cases) {
        std::string whole = c.stream;
        const bool expected = T::VerifyMd5Blocks(&whole, 4);
        // Pieces of 33 end at 33, 66 and 99 in the 106-byte stream, each time inside a digest.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{33}, c.stream.size()}) {
            std::string out;
            T::ReceiveSink sink(&out);
            T::DigestBlockWalker walker;
            walker.Start(&sink, c.stream.size(), 4);
            // The data hashed as it comes, between the pieces, agrees too.
            std::string place(c.stream.size(), '\0');
            T::ReceiveSink inPlace(&out);
            inPlace.UseBuffer(place.data(), place.size());
            T::DigestBlockWalker placed;
            placed.Start(&inPlace, c.stream.size(), 4);
            T::BlockHasher hasher;
            // Each started group of 36 holds one digest: 106 bytes give 141 / 36 = 3 groups, so
            // 106 - 96 = 10 bytes of data.
            const uint64_t dataBytes = c.stream.size() - (c.stream.size() + 35) / 36 * 32;
            hasher.Begin(place.data(), dataBytes, 4);
            for (size_t at = 0; at < c.stream.size(); at += piece) {
                walker.Feed(c.stream.data() + at, std::min(piece, c.stream.size() - at));
                placed.Feed(c.stream.data() + at, std::min(piece, c.stream.size() - at));
                // The hasher may read only as far as the sink has published, so it advances after
                // the feed.
                hasher.Advance(inPlace.Published());
            }
            EXPECT_EQ(walker.Matched(), expected) << c.name << ", pieces of " << piece;
            EXPECT_EQ(placed.Arrived() && hasher.Matches(placed.Digests()), expected)
                << c.name << ", hashed while it comes, pieces of " << piece;
            if (expected) {
                EXPECT_EQ(out, whole) << c.name << ", pieces of " << piece;
            }
        }
    }
}

TEST(DigestBlockWalker, AnAnswerThatStopsShortOrIsEmptyNeverMatches) {
    const std::string stream = "abcd" + Digest("abcd") + "efgh" + Digest("efgh");
    // The cut at 36 is the telling one: the first block is complete and correct, but 72 bytes were
    // announced.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{36}, size_t{50}, stream.size() - 1}) {
        std::string out;
        T::ReceiveSink sink(&out);
        T::DigestBlockWalker walker;
        walker.Start(&sink, stream.size(), 4);
        walker.Feed(stream.data(), cut);
        EXPECT_FALSE(walker.Matched()) << "cut after " << cut;
    }
    std::string out;
    T::ReceiveSink sink(&out);
    T::DigestBlockWalker empty;
    empty.Start(&sink, 0, 4);
    EXPECT_FALSE(empty.Matched());
    T::DigestBlockWalker noBlocks;
    noBlocks.Start(&sink, stream.size(), 0);
    noBlocks.Feed(stream.data(), stream.size());
    EXPECT_FALSE(noBlocks.Matched());
}

}  // namespace
