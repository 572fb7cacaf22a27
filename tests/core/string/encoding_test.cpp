/*
 * Checks conversion between UTF-8, UTF-16 and single code points against tables of bytes and
 * expected results. The decoding test sends each input through the converter, the length function
 * and the one-at-a-time decoder, so the three have to agree on malformed text. Other tests cover
 * the status numbers, the written and consumed counts, output that runs out of room, and
 * shortening a text in the middle. A source length of -1 means that the text ends at its
 * terminator.
 */
#include "core/string/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Valdrex;

// An exact-size heap copy, so that ASan catches any read past its end.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

TEST(Utf8Decoding, MalformedInputNeverRunsPastTheTerminator) {
    struct Case {
        // The rows pass a byte count to std::string and add the zero separately, so the terminator
        // is part of bytes.size() and lands in the exact-size copy.
        std::string bytes;  // includes the terminator
        std::vector<char16_t> units;  // expected, terminator included
        // Source bytes read, with the terminator counted: the overlong C0 AF becomes a single
        // U+FFFD, yet 3 bytes are consumed.
        std::size_t consumed;
    };
    const Case cases[] = {
        {std::string("A\xC3\xA9", 3) + '\0', {u'A', 0x00E9, 0}, 4},
        {std::string("\xF0\x9F\x98\x80", 4) + '\0', {0xD83D, 0xDE00, 0}, 5},
        {std::string("\xE0", 1) + '\0', {0xFFFD, 0}, 2},              // lead byte, then the terminator
        {std::string("\xF0\x9F", 2) + '\0', {0xFFFD, 0}, 3},          // cut 4-byte sequence
        {std::string("\xC3(", 2) + '\0', {0xFFFD, u'(', 0}, 3},       // bad continuation byte
        {std::string("\x80x", 2) + '\0', {0xFFFD, u'x', 0}, 3},       // stray continuation byte
        {std::string("\xFF\xFE", 2) + '\0', {0xFFFD, 0xFFFD, 0}, 3},  // never valid
        {std::string("\xC0\xAF", 2) + '\0', {0xFFFD, 0}, 3},          // overlong "/"
        {std::string("\xE0\x80\xAF", 3) + '\0', {0xFFFD, 0}, 4},      // overlong "/"
        {std::string("\xF4\x90\x80\x80", 4) + '\0', {0xFFFD, 0}, 5},  // above U+10FFFF
        {std::string("\xF8\x88\x80\x80\x80", 5) + '\0', {0xFFFD, 0}, 6},
        {std::string("\xED\xA0\x80", 3) + '\0', {0xD800, 0}, 4},      // surrogate, as UTF-16 writes it
    };
    for (const Case& c : cases) {
        auto source = Exact(c.bytes);
        char16_t out[8];
        std::size_t written = 0, consumed = 0;
        EXPECT_EQ(Unicode::UTF8ToUTF16(out, 8, source.get(), -1, &written, &consumed), 0) << c.bytes;
        EXPECT_EQ(std::vector<char16_t>(out, out + written), c.units) << c.bytes;
        EXPECT_EQ(consumed, c.consumed) << c.bytes;
        // The length counts the terminator too, so "A\xC3\xA9" gives 3 units: two characters and
        // the zero.
        EXPECT_EQ(Unicode::UTF8ToUTF16Length(source.get(), -1, nullptr), static_cast<std::ptrdiff_t>(c.units.size()));

        const char* cursor = source.get();
        std::vector<char16_t> decoded;
        // Zero ends the loop, so the terminator is not pushed here; it is added after the loop to
        // match the expected units.
        for (uint32_t cp; (cp = Unicode::DecodeNext(cursor)) != 0;) {
            // Splits a code point above U+FFFF into a pair. For U+1F600 the offset is 0xF600: its
            // upper bits are 0x3D, giving 0xD83D, and its low ten bits are 0x200, giving 0xDE00.
            if (cp > 0xFFFF) {
                decoded.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                decoded.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                decoded.push_back(static_cast<char16_t>(cp));
            }
        }
        decoded.push_back(0);
        EXPECT_EQ(decoded, c.units) << c.bytes;
        // The converter counts the terminator as consumed while DecodeNext stays on it, hence the
        // difference of one.
        EXPECT_EQ(cursor, source.get() + c.consumed - 1) << "stops at the terminator";
    }
}

TEST(Utf8Decoding, StatusesWithGivenLengths) {
    char16_t out[4];
    std::size_t written = 0, consumed = 0;
    // The copy holds three bytes and no terminator, so the decoder must notice the missing fourth
    // byte from the length alone.
    auto cut = Exact("\xF0\x9F\x98");
    EXPECT_EQ(Unicode::UTF8ToUTF16(out, 4, cut.get(), 3, &written, &consumed), -4);
    EXPECT_EQ(Unicode::UTF8ToUTF16Length(cut.get(), 3, nullptr), -4);
    auto unterminated = Exact("ab");
    // Status -1 reports input that ended without a terminator. Both characters are still
    // converted, unlike the cut sequence above, which gives -4.
    EXPECT_EQ(Unicode::UTF8ToUTF16(out, 4, unterminated.get(), 2, &written, &consumed), -1);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Unicode::UTF8ToUTF16Length(unterminated.get(), 2, nullptr), -1);
    // A four-byte sequence needs two units.
    EXPECT_EQ(Unicode::UTF8ToUTF16(out, 1, "\xF0\x9F\x98\x80", -1, &written, &consumed), 1);
    // With room for one unit, neither half of the pair is written.
    EXPECT_EQ(written, 0u);

    std::size_t count = 0;
    // One, two and four bytes make three code points.
    EXPECT_TRUE(Unicode::CountCodePoints("h\xC3\xA9\xF0\x9F\x98\x80", -1, &count));
    EXPECT_EQ(count, 3u);
    // Counting fails on malformed input, where the converter would put U+FFFD and go on.
    EXPECT_FALSE(Unicode::CountCodePoints("a\xC3(", -1, &count));
    EXPECT_FALSE(Unicode::CountCodePoints("\xC3\xA9", 1, &count));
    EXPECT_FALSE(Unicode::CountCodePoints("\xC0\x80", -1, &count));

    struct Lead {
        unsigned char byte;
        int length;
    };
    // The terminator, a continuation byte and the bytes from 0xF8 up all give 0, so a caller must
    // not advance by this length without checking it.
    const Lead leads[] = {{0x00, 0}, {0x41, 1}, {0x80, 0}, {0xC3, 2}, {0xE2, 3}, {0xF0, 4}, {0xF8, 0}, {0xFF, 0}};
    for (const Lead& l : leads) EXPECT_EQ(Unicode::SequenceLength(l.byte), l.length) << int(l.byte);
}

TEST(Utf16ToUtf8, PairsLoneSurrogatesAndRoom) {
    char out[16];
    std::size_t written = 0, consumed = 0;
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(Unicode::UTF16ToUTF8(out, sizeof out, pair, -1, &written, &consumed), 0);
    EXPECT_EQ(std::string(out, written), std::string("\xF0\x9F\x98\x80", 4) + '\0');
    EXPECT_EQ(consumed, 3u);
    // Four bytes for the pair and one for the terminator.
    EXPECT_EQ(Unicode::UTF16ToUTF8Length(pair, -1, nullptr), 5);

    // A low surrogate with no high one before it is written as its own three bytes, ED B0 80,
    // rather than replaced.
    const char16_t lone[] = {0xDC00, u'a', 0};
    EXPECT_EQ(Unicode::UTF16ToUTF8(out, sizeof out, lone, -1, &written, nullptr), 0);
    // The literal is split because "\x80a" would be read as one longer hex escape.
    EXPECT_EQ(std::string(out, written), std::string("\xED\xB0\x80" "a", 4) + '\0');

    // The text ends after a high surrogate whose partner may still follow, so consumed stops at 1,
    // in front of that surrogate.
    const char16_t highAtEnd[] = {u'a', 0xD83D};
    EXPECT_EQ(Unicode::UTF16ToUTF8(out, sizeof out, highAtEnd, 2, &written, &consumed), -1);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(Unicode::UTF16ToUTF8(out, 3, pair, -1, &written, nullptr), 4) << "needs four bytes";
    const char16_t ascii[] = {u'a', u'b', 0};
    // A positive status is the number of bytes the next item needs: 4 for the pair above, 1 for
    // the terminator here.
    EXPECT_EQ(Unicode::UTF16ToUTF8(out, 2, ascii, -1, &written, nullptr), 1) << "no room for the terminator";
    EXPECT_EQ(written, 2u);
}

TEST(CodePoints, EncodeAndTruncateMiddle) {
    struct Encode {
        int32_t codePoint;
        std::string bytes;
    };
    const Encode encodes[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {-1, "\xEF\xBF\xBD"},
    };
    for (const Encode& e : encodes) {
        char buffer[8];
        // The returned size leaves out the terminator, which the next check relies on being there.
        // A negative code point is written as U+FFFD, and 0x200000 takes the five-byte form.
        EXPECT_EQ(Unicode::EncodeCodePoint(buffer, e.codePoint), e.bytes.size());
        EXPECT_EQ(std::string(buffer), e.bytes);
    }

    // The capacity is in bytes with the terminator, the maximum in code points with the three
    // dots. For ten letters and a maximum of 7, four letters remain beside the dots, two on each
    // side: "ab...ij". With a maximum of 4 the single remaining place goes to the tail.
    struct Truncate {
        const char* text;
        std::size_t capacity;
        std::size_t maximum;
        const char* expect;  // null: no result
    };
    const Truncate truncates[] = {
        {"abcdefghij", 32, 7, "ab...ij"},
        {"abcdefghij", 32, 10, "abcdefghij"},
        {"abcdefghij", 9, 9, "abc...hi"},  // the last code point does not fit
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 4, "...\xC3\xA9"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 5, "\xC3\xA9...\xC3\xA9"},
        {"abcdef", 3, 3, ".."},        // only the dots that fit
        {"abcdef", 4, 4, "..."},       // no head; the "f" of the tail does not fit
        {"abcdefgh", 5, 5, "a..."},    // the tail's code point is left out, the dots stay
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, 5, "\xC3\xA9..."},  // the tail's two bytes do not fit
        {"abc", 32, 2, nullptr},
        {"abcdef", 4, 5, nullptr},
    };
    for (const Truncate& t : truncates) {
        char buffer[32];
        const char* result = Unicode::TruncateMiddle(t.text, buffer, t.capacity, t.maximum);
        if (t.expect == nullptr) {
            EXPECT_EQ(result, nullptr) << t.text;
        } else {
            ASSERT_NE(result, nullptr) << t.text;
            EXPECT_STREQ(result, t.expect) << t.text;
        }
    }
}

}  // namespace
