/*
 * Builds patch blobs in memory with the helpers of patch_builder.h and checks how they are parsed,
 * unpacked and applied. The blobs are written by code separate from the code under test, so a
 * wrong reading of the layout shows up as a difference. Data starts as a seeded old and new file,
 * goes through a builder into a blob, and comes back through Apply or a direct call, where the
 * result flag and output bytes are compared. Tables of cases carry a name that is printed on
 * failure. The tests share no mutable state, so they can run in any order.
 */
#include "archive/patch/apply_patch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/handle/vfile_errors.h"
#include "archive/patch/bsdiff.h"
#include "core/hash/md5.h"
#include "tests/archive/patch/patch_builder.h"

namespace {

using namespace Valdrex;
using Testing::Bytes;
using Testing::Triple;

// The fixed seed gives the same bytes on every run. About one byte in seven is forced to zero,
// which gives the run packer both zero runs and literal runs to work on.
Bytes RandomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % 7 == 0 ? 0 : rng());
    return out;
}

// An old file and a new one made from it by edits, a cut and an insertion.
struct Files {
    Bytes oldData = RandomBytes(50000, 1);
    Bytes newData;
    Files() {
        newData = oldData;
        // XOR with a nonzero value is certain to change the byte, so each edit is a real one.
        for (std::size_t i = 100; i < newData.size(); i += 997) newData[i] ^= 0x5A;
        // The cut comes first, so position 30000 below counts in the shortened data and is old
        // position 31000. The new file ends up with 50000 - 1000 + 3000 = 52000 bytes.
        newData.erase(newData.begin() + 20000, newData.begin() + 21000);
        const Bytes inserted = RandomBytes(3000, 2);
        newData.insert(newData.begin() + 30000, inserted.begin(), inserted.end());
    }
};

// outputLength is the size of the caller's buffer, not the target size in the patch, so a test can
// make the two disagree. Bytes the patch leaves alone stay 0xEE. The buffer comes back on failure
// too, so read ok before trusting it.
Bytes Apply(const Bytes& blob, const Bytes& source, std::size_t outputLength, bool* ok) {
    Bytes output(outputLength, 0xEE);
    *ok = Patch::ApplyPatchBlob(blob.data(), blob.size(), output.data(), output.size(), source.data(), source.size());
    return output;
}

TEST(ApplyPatchBlob, EveryFormatMakesTheTarget) {
    const Files f;
    const Bytes bsdiff = Testing::DiffPayload(f.oldData, f.newData, 7);
    struct Case {
        const char* name;
        Bytes blob;
    };
    // One bsdiff payload goes into each wrapper. The size word of the older BSD0 form counts the
    // 24-byte header as well, hence the bias of 24 there and none in the PTCH form.
    const Case cases[] = {
        {"PTCH BSDP", Testing::Ptch("BSDP", bsdiff, f.oldData, f.newData)},
        {"PTCH BSD0", Testing::Ptch("BSD0", Testing::Bsd0(bsdiff), f.oldData, f.newData)},
        {"legacy BSDP", Testing::Legacy(2, bsdiff, f.oldData, static_cast<uint32_t>(f.newData.size()))},
        {"legacy BSD0", Testing::Legacy(4, Testing::Bsd0(bsdiff, 24), f.oldData,
                                        static_cast<uint32_t>(f.newData.size()))},
    };
    // Comparing digests keeps a failure message short, where comparing the vectors would print
    // from 52000 bytes.
    const auto expected = Hash::MD5Digest(f.newData.data(), f.newData.size());
    for (const Case& c : cases) {
        bool ok = false;
        const Bytes out = Apply(c.blob, f.oldData, f.newData.size(), &ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(Hash::MD5Digest(out.data(), out.size()), expected) << c.name;
    }

    // COPY: the v2 form copies the source, the older forms their payload.
    bool ok = false;
    // The payload is empty, so the output can come from nowhere but the source.
    Bytes out = Apply(Testing::Ptch("COPY", {}, f.oldData, f.oldData), f.oldData, f.oldData.size(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, f.oldData);
    // The output is one byte longer than the source, 50001 against 50000, and a plain copy can't
    // fill it.
    Apply(Testing::Ptch("COPY", {}, f.oldData, f.newData), f.oldData, f.oldData.size() + 1, &ok);
    EXPECT_FALSE(ok);
    for (uint8_t type : {uint8_t{1}, uint8_t{16}}) {
        out = Apply(Testing::Legacy(type, f.newData, f.oldData, static_cast<uint32_t>(f.newData.size())), f.oldData,
                    f.newData.size(), &ok);
        EXPECT_TRUE(ok) << int{type};
        EXPECT_EQ(out, f.newData) << int{type};
        // The stated target size is 10, so an output of 51999 bytes is large enough by the header.
        // The refusal has to come from the payload, which has 52000 bytes.
        Apply(Testing::Legacy(type, f.newData, f.oldData, 10), f.oldData, f.newData.size() - 1, &ok);
        EXPECT_FALSE(ok) << "payload longer than the output, type " << int{type};
    }
    // COUP never applies, in either form.
    Apply(Testing::Ptch("COUP", {}, f.oldData, f.oldData), f.oldData, f.oldData.size(), &ok);
    EXPECT_FALSE(ok);
    Apply(Testing::Legacy(32, {}, f.oldData, 0), f.oldData, 0, &ok);
    EXPECT_FALSE(ok);
}

TEST(ApplyPatchBlob, LegacyChecksTheSource) {
    const Files f;
    const Bytes blob = Testing::Legacy(2, Testing::DiffPayload(f.oldData, f.newData, 3), f.oldData,
                                       static_cast<uint32_t>(f.newData.size()));
    bool ok = false;
    Bytes changed = f.oldData;
    // One flipped bit keeps the size the same, so the size check can't be what refuses this
    // source.
    changed[5] ^= 1;
    Apply(blob, changed, f.newData.size(), &ok);
    EXPECT_FALSE(ok) << "CRC of the source differs";
    Bytes shorter(f.oldData.begin(), f.oldData.end() - 1);
    Apply(blob, shorter, f.newData.size(), &ok);
    EXPECT_FALSE(ok) << "source size differs";
    // The source is the right one here, so the output, one byte under the 52000 in the header, is
    // the sole reason to fail.
    Apply(blob, f.oldData, f.newData.size() - 1, &ok);
    EXPECT_FALSE(ok) << "output below the target size";
}

// Old data 0..9, new data of 8 bytes.
TEST(ApplyBsdiff40, BoundsAndSignMagnitude) {
    // Each old byte equals its own index, so an expected value tells which old position was read.
    const Bytes oldData = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        Bytes payload;
        std::size_t outputLength;
        bool ok;
        Bytes expect;
    };
    const Bytes ones(4, 1);
    // Starts as a valid empty payload. Bytes 8 to 11 are the control length in little-endian
    // order, so 3 in the lowest byte and the sign bit in the highest make 0x80000003, which is -3
    // in sign-magnitude.
    Bytes negativeX = Testing::Bsdiff40({}, {}, {}, 0);
    negativeX[8] = 3;
    negativeX[11] = 0x80;  // -3
    // In the first case old bytes 0 to 4 plus 1 give 1 to 5, then 0xAA is copied. The old position
    // is 5, the seek of -5 takes it back to 0, and adding zeros to two old bytes gives 0 and 1.
    // Seeks in the failing cases use a triple that adds and copies nothing, so the next add starts
    // at 8 or -1, outside the ten old bytes. The cut triple states 8 control bytes where one
    // triple takes 12.
    const Case cases[] = {
        {"add, copy, seek back 5 (bit 31 set), add",
         Testing::Bsdiff40({{5, 1, -5}, {2, 0, 0}}, {1, 1, 1, 1, 1, 0, 0}, {0xAA}, 8), 8, true,
         {1, 2, 3, 4, 5, 0xAA, 0, 1}},
        {"new size differs from the output", Testing::Bsdiff40({{4, 0, 0}}, ones, {}, 4), 5, false, {}},
        {"negative add", Testing::Bsdiff40({{-2, 0, 0}}, {}, {}, 2), 2, false, {}},
        {"negative copy", Testing::Bsdiff40({{0, -2, 0}}, {}, {}, 2), 2, false, {}},
        {"add past the new data", Testing::Bsdiff40({{5, 0, 0}}, Bytes(5, 0), {}, 4), 4, false, {}},
        {"copy past the new data", Testing::Bsdiff40({{0, 5, 0}}, {}, Bytes(5, 0), 4), 4, false, {}},
        {"add inside the old data", Testing::Bsdiff40({{4, 0, 0}}, ones, {}, 4), 4, true, {1, 2, 3, 4}},
        {"add runs off the old end", Testing::Bsdiff40({{0, 0, 8}, {4, 0, 0}}, ones, {}, 4), 4, false, {}},
        {"add before the old start", Testing::Bsdiff40({{0, 0, -1}, {4, 0, 0}}, ones, {}, 4), 4, false, {}},
        {"add past the difference block", Testing::Bsdiff40({{4, 0, 0}}, {1, 1}, {}, 4), 4, false, {}},
        {"copy past the extra block", Testing::Bsdiff40({{0, 4, 0}}, {}, {1, 2}, 4), 4, false, {}},
        {"extra bytes left over", Testing::Bsdiff40({{0, 2, 0}}, {}, {1, 2, 3}, 2), 2, false, {}},
        {"control triple cut", Testing::Bsdiff40({{0, 2, 0}}, {}, {1, 2}, 2, 8), 2, false, {}},
        {"negative control length", negativeX, 0, false, {}},
        {"blocks longer than the payload", Testing::Bsdiff40({}, {}, {}, 0, 0, 100), 0, false, {}},
        {"empty new data", Testing::Bsdiff40({}, {}, {}, 0), 0, true, {}},
    };
    for (const Case& c : cases) {
        // The extra last byte is a guard: the call is told c.outputLength, so this byte must still
        // be 0xEE afterwards, in failing cases too.
        Bytes out(c.outputLength + 1, 0xEE);
        const bool ok = Patch::ApplyBsdiff40(c.payload.data(), c.payload.size(), out.data(), c.outputLength,
                                             oldData.data(), oldData.size());
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(out.back(), 0xEE) << c.name << ": wrote past the output";
        if (c.ok) {
            // The guard byte has to go before the comparison, as expect holds the patch output
            // alone.
            out.pop_back();
            EXPECT_EQ(out, c.expect) << c.name;
        }
    }
    // The payload states 4 new bytes and the caller offers 5. The table above checks that this
    // fails, and this part checks that the buffer is left as it was.
    Bytes untouched(5, 0xEE);
    const Bytes mismatch = Testing::Bsdiff40({{4, 0, 0}}, ones, {}, 4);
    EXPECT_FALSE(Patch::ApplyBsdiff40(mismatch.data(), mismatch.size(), untouched.data(), 5, oldData.data(), 10));
    EXPECT_EQ(untouched, Bytes(5, 0xEE)) << "nothing written before the size check";
    // One byte less than the fixed header of 32: 8 signature bytes and three 8-byte fields.
    const Bytes shortPayload(31, 0);
    EXPECT_FALSE(Patch::ApplyBsdiff40(shortPayload.data(), 31, untouched.data(), 0, oldData.data(), 10));
}

TEST(UnpackBsd0, RunsAndTheirLimits) {
    struct Case {
        const char* name;
        Bytes runs;
        uint64_t size;
        bool ok;
        Bytes expect;
    };
    // A control byte with the high bit clear makes zeros, and with it set copies literals; the low
    // seven bits plus one give the count, so 0x82 copies 3. Running out of input isn't an error by
    // itself: 0x83 wants 4 bytes, finds 2, and the rest stay zero. One input byte can stand for at
    // most 128 output bytes, so 0x7F can't reach 129.
    const Case cases[] = {
        {"0x02 makes three zero bytes", {0x02}, 3, true, {0, 0, 0}},
        {"0x82 copies the next three bytes", {0x82, 7, 8, 9}, 3, true, {7, 8, 9}},
        {"a run is cut at the unpacked size", {0x82, 7, 8, 9, 0x05}, 2, true, {7, 8}},
        {"a literal run is cut at the end of the input", {0x83, 7, 8}, 4, true, {7, 8, 0, 0}},
        {"a size more than the runs can make", {0x7F}, 129, false, {}},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(Patch::UnpackBsd0(c.runs.data(), c.runs.size(), c.size, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.expect) << c.name;
        }
    }
    // The older format's size word counts the header: below 24 fails.
    const Bytes oldData = {1, 2, 3};
    Bytes payload;
    // Taking the 24 header bytes off 23 would give a size below zero, a huge number if it were
    // unsigned.
    Testing::Put32(payload, 23);
    payload.insert(payload.end(), 8, 0x80);
    // Starts out true, so the check below passes only if the call really stored a failure.
    bool ok = true;
    Apply(Testing::Legacy(4, payload, oldData, 0), oldData, 0, &ok);
    EXPECT_FALSE(ok);
}

TEST(ParsePatch, MessagesForBlobsThatAreNoPatch) {
    const Bytes some = {1, 2, 3, 4};
    Bytes zeroSize = Testing::Ptch("BSDP", some, some, some, {true, false});
    // A complete XFRM chunk follows the JUNK chunk. A size of 0 doesn't move the walk forward, so
    // it has to stop there, and the XFRM behind it must not be found.
    zeroSize.insert(zeroSize.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0, 'X', 'F', 'R', 'M', 12, 0, 0, 0, 'C', 'O', 'P', 'Y'});
    Bytes xfrmPastEnd = Testing::Ptch("BSDP", some, some, some);
    // The XFRM chunk starts at 56, after the 16-byte PTCH header and the 40-byte MD5_ chunk, and
    // its size is 4 bytes further on. The blob has 72 bytes, so a chunk of 200 from 56 runs past
    // its end.
    xfrmPastEnd[16 + 40 + 4] = 200;  // XFRM's stated size
    Bytes hugeChunk = Testing::Ptch("BSDP", some, some, some, {false, false});
    // The stated size is 0xFFFFFFF0 and the chunk starts at 16. In 32-bit arithmetic the sum wraps
    // to 0, which would send the walk back to the start of the blob.
    hugeChunk.insert(hugeChunk.end(), {'J', 'U', 'N', 'K', 0xF0, 0xFF, 0xFF, 0xFF, 'M', 'D', '5', '_'});
    struct Case {
        const char* name;
        Bytes blob;
        const char* message;  // null: parses
    };
    // A blob that lacks both chunks, such as hugeChunk, is expected to give the MD5 message, so
    // that chunk is complained about first.
    const Case cases[] = {
        {"PTCH", Testing::Ptch("BSDP", some, some, some), nullptr},
        {"PTCH without MD5_", Testing::Ptch("BSDP", some, some, some, {false, true}),
         "New style patch - couldn't find MD5 chunk"},
        {"PTCH without XFRM", Testing::Ptch("BSDP", some, some, some, {true, false}),
         "New style patch - couldn't find transform chunk"},
        {"a chunk of size 0 ends the walk", zeroSize, "New style patch - couldn't find transform chunk"},
        {"XFRM past the blob", xfrmPastEnd, "New style patch - couldn't find transform chunk"},
        {"a chunk size past the blob ends the walk", hugeChunk, "New style patch - couldn't find MD5 chunk"},
        {"23 bytes", Bytes(23, 0), "Failed to read old-style header - too short?"},
        {"empty", Bytes(), "Failed to read old-style header - too short?"},
        {"header size 25", Testing::Legacy(2, {}, some, 0, 4, 25), "Old style patch - header size mismatch"},
        {"version 3", Testing::Legacy(2, {}, some, 0, 3), "Old style patch - version mismatch"},
        {"transform 3", Testing::Legacy(3, {}, some, 0), "Old style patch - Invalid flag for transform type"},
        {"legacy", Testing::Legacy(16, {}, some, 0), nullptr},
    };
    for (const Case& c : cases) {
        std::string message;
        auto patch = Patch::CreatePatch(c.blob.data(), c.blob.size(), &message);
        EXPECT_EQ(patch != nullptr, c.message == nullptr) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
}

TEST(ParsePatch, PatchObjectsDescribeTheirBlob) {
    const Files f;
    const Bytes payload = {9, 8, 7};
    // These three bytes are no valid BSDIFF40 payload, which shows that creating a patch object
    // doesn't decode the payload.
    const Bytes v2 = Testing::Ptch("BSDP", payload, f.oldData, f.newData);
    auto patch = Patch::CreatePatch(v2.data(), v2.size(), nullptr);
    ASSERT_NE(patch, nullptr);
    EXPECT_STREQ(patch->GetName(), "v2patch");
    EXPECT_EQ(patch->GetSourceSize(), f.oldData.size());
    EXPECT_EQ(patch->GetTargetSize(), f.newData.size());
    EXPECT_EQ(patch->GetTransformType(), Patch::Tag("BSDP"));
    // The header runs up to the payload: PTCH fields, MD5_ chunk, then the tag, size and transform
    // of XFRM, 68 bytes in all.
    EXPECT_EQ(patch->GetHeaderSize(), 16u + 40u + 12u);
    std::size_t length = 0;
    const uint8_t* p = patch->GetPayload(&length);
    EXPECT_EQ(Bytes(p, p + length), payload);
    std::string message;
    EXPECT_TRUE(patch->Verify(f.oldData.data(), f.oldData.size(), &message));
    EXPECT_FALSE(patch->Verify(f.newData.data(), f.newData.size(), &message));
    EXPECT_EQ(message.rfind("(MD5 mismatch: expected 0x", 0), 0u) << message;
    // The message holds two MD5s of 32 hex digits each, which makes the 64 extra characters.
    EXPECT_EQ(message.size(), std::string("(MD5 mismatch: expected 0x, actual 0x.)").size() + 64);

    const Bytes legacy = Testing::Legacy(4, payload, f.oldData, 77);
    patch = Patch::CreatePatch(legacy.data(), legacy.size(), nullptr);
    ASSERT_NE(patch, nullptr);
    EXPECT_STREQ(patch->GetName(), "legacy");
    EXPECT_EQ(patch->GetTransformType(), Patch::Tag("BSD0"));
    // 77 has nothing to do with the payload, so it can be only the header field handed back.
    EXPECT_EQ(patch->GetTargetSize(), 77u);
    EXPECT_EQ(patch->GetHeaderSize(), 24u);
    EXPECT_TRUE(patch->Verify(f.oldData.data(), f.oldData.size(), nullptr));
    // The new file differs from the source in size as well as in CRC, yet the CRC message is the
    // one expected.
    EXPECT_FALSE(patch->Verify(f.newData.data(), f.newData.size(), &message));
    EXPECT_EQ(message.rfind("(CRC mismatch: expected 0x", 0), 0u) << message;
}

TEST(ApplyTransform, UnknownTransformRecordsError1006) {
    const Bytes some = {1, 2, 3};
    // Source and output size both fit the blob, so the transform tag is the one thing left to
    // refuse.
    const Bytes blob = Testing::Ptch("ABCD", some, some, some);
    Bytes out(3);
    EXPECT_FALSE(Patch::ApplyPatchBlob(blob.data(), blob.size(), out.data(), 3, some.data(), 3));
    EXPECT_TRUE(Vellio::ErrorChainHasRecord(1006, 4));
}

}  // namespace
