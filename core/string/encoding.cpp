/*
 * Converts between UTF-8 and UTF-16, and measures, counts, encodes and shortens text. The UTF-8
 * readers that walk a text share DecodeOne, which replaces malformed input and reports how far to
 * move on. A negative length means the text ends at its zero terminator. The converters return 0
 * once a zero has been converted, -1 when the input ran out first or a pointer was null, a
 * positive value when the output is full, and, when reading UTF-8, minus the sequence length for a
 * sequence cut by the end.
 */
#include "core/string/encoding.h"

#include <cstring>

namespace Valdrex {
namespace Unicode {
namespace {

struct Decoded {
    uint32_t codePoint;
    std::size_t consumed;  // 0: cut by the end of the input (see cutLength)
    int cutLength;         // length of the cut sequence
    bool valid;
};

// Decodes one sequence from at most available bytes.
Decoded DecodeOne(const unsigned char* s, std::size_t available) {
    // Smallest value that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80, and becomes one replacement for both bytes.
    static const uint32_t kMinimum[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1, 0, true};
    int n;
    uint32_t value;
    if (lead >= 0xC0 && lead <= 0xDF) { n = 2; value = lead & 0x1Fu; }
    else if (lead >= 0xE0 && lead <= 0xEF) { n = 3; value = lead & 0x0Fu; }
    else if (lead >= 0xF0 && lead <= 0xF7) { n = 4; value = lead & 0x07u; }
    else if (lead >= 0xF8 && lead <= 0xFB) { n = 5; value = lead & 0x03u; }
    else if (lead >= 0xFC && lead <= 0xFD) { n = 6; value = lead & 0x01u; }
    else return {kReplacement, 1, 0, false};  // a stray continuation byte, 0xFE or 0xFF
    for (int i = 1; i < n; ++i) {
        // Tested before the byte is read. With SIZE_MAX available this does not trigger; the
        // terminator then fails the continuation test below, so decoding does not run past it.
        if (static_cast<std::size_t>(i) >= available) return {kReplacement, 0, n, false};
        unsigned char b = s[i];
        // Consumes just the bytes before the offending one, which is decoded afresh. E2 82 41
        // gives one replacement for two bytes, then "A".
        if ((b & 0xC0) != 0x80) return {kReplacement, static_cast<std::size_t>(i), 0, false};
        value = (value << 6) | (b & 0x3Fu);
    }
    // Five- and six-byte forms are read whole and then rejected here, as their minimum already
    // exceeds 0x10FFFF.
    if (value < kMinimum[n] || value > 0x10FFFF) return {kReplacement, static_cast<std::size_t>(n), 0, false};
    return {value, static_cast<std::size_t>(n), 0, true};
}

// at must not exceed a given length, or the subtraction wraps; callers check Ended first.
std::size_t Available(std::ptrdiff_t length, std::size_t at) {
    return length < 0 ? SIZE_MAX : static_cast<std::size_t>(length) - at;
}

bool Ended(std::ptrdiff_t length, std::size_t at) { return length >= 0 && at >= static_cast<std::size_t>(length); }

std::size_t Utf8Bytes(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Fills from the last byte to the first, six bits at a time. For 0x20AC and n = 3 it writes AC,
// then 82, then E2.
void PutUtf8(char* out, uint32_t cp, std::size_t n) {
    static const unsigned char kMarks[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kMarks[n] | cp);
}

void SetOut(std::size_t* out, std::size_t value) {
    if (out != nullptr) *out = value;
}

}  // namespace

// Writes no terminator of its own: the output has one only if a zero unit was converted, and such
// a unit also stops the work inside a given length. If the output is full, the status is the byte
// count the next code point needs.
int UTF16ToUTF8(char* destination, std::size_t capacity, const char16_t* source, std::ptrdiff_t sourceLength,
                std::size_t* bytesWritten, std::size_t* unitsConsumed) {
    std::size_t written = 0, at = 0;
    int status = -1;
    while (source != nullptr && destination != nullptr) {
        if (Ended(sourceLength, at)) break;
        uint32_t unit = source[at];
        std::size_t units = 1;
        uint32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Left unconsumed with status -1, so a caller can supply it again together with the
            // next unit.
            if (Ended(sourceLength, at + 1)) break;  // a high surrogate ends the input
            uint32_t low = source[at + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
                // An unpaired surrogate keeps its own value and takes three bytes, which DecodeOne
                // accepts back.
                cp = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                units = 2;
            }
        }
        std::size_t need = Utf8Bytes(cp);
        if (need > capacity - written) {
            status = static_cast<int>(need);
            break;
        }
        PutUtf8(destination + written, cp, need);
        written += need;
        at += units;
        if (cp == 0) {
            status = 0;
            break;
        }
    }
    SetOut(bytesWritten, written);
    SetOut(unitsConsumed, at);
    return status;
}

int UTF8ToUTF16(char16_t* destination, std::size_t capacity, const char* source, std::ptrdiff_t sourceLength,
                std::size_t* unitsWritten, std::size_t* bytesConsumed) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
    std::size_t written = 0, at = 0;
    int status = -1;
    while (s != nullptr && destination != nullptr) {
        if (Ended(sourceLength, at)) break;
        Decoded d = DecodeOne(s + at, Available(sourceLength, at));
        if (d.consumed == 0) {
            // E2 82 at the end of the input gives -3. The cut bytes are not counted as consumed,
            // so they can be passed again with the rest.
            status = -d.cutLength;
            break;
        }
        std::size_t need = d.codePoint > 0xFFFF ? 2 : 1;
        // A pair is written whole or not at all; the status is 1 even when two units are needed.
        if (need > capacity - written) {
            status = 1;
            break;
        }
        if (need == 1) {
            destination[written++] = static_cast<char16_t>(d.codePoint);
        } else {
            // Reverses the surrogate arithmetic: 0x1F600 leaves 0xF600, whose upper bits 0x3D and
            // lower bits 0x200 give D83D DE00.
            uint32_t v = d.codePoint - 0x10000;
            destination[written++] = static_cast<char16_t>(0xD800 + (v >> 10));
            destination[written++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
        at += d.consumed;
        if (d.codePoint == 0) {
            status = 0;
            break;
        }
    }
    SetOut(unitsWritten, written);
    SetOut(bytesConsumed, at);
    return status;
}

// The count includes the terminator, so "a" gives 2. It is returned only if a zero unit is
// reached; otherwise the result is -1.
std::ptrdiff_t UTF16ToUTF8Length(const char16_t* source, std::ptrdiff_t length, std::size_t* unitsConsumed) {
    std::size_t bytes = 0, at = 0;
    std::ptrdiff_t result = -1;
    while (source != nullptr && !Ended(length, at)) {
        uint32_t unit = source[at];
        uint32_t cp = unit;
        std::size_t units = 1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (Ended(length, at + 1)) break;
            uint32_t low = source[at + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                units = 2;
            }
        }
        bytes += Utf8Bytes(cp);
        at += units;
        if (cp == 0) {
            result = static_cast<std::ptrdiff_t>(bytes);
            break;
        }
    }
    SetOut(unitsConsumed, at);
    return result;
}

// Counts units as UTF8ToUTF16 would write them, terminator included, with the same negative
// results for input that ends early.
std::ptrdiff_t UTF8ToUTF16Length(const char* source, std::ptrdiff_t length, std::size_t* bytesConsumed) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
    std::size_t units = 0, at = 0;
    std::ptrdiff_t result = -1;
    while (s != nullptr && !Ended(length, at)) {
        Decoded d = DecodeOne(s + at, Available(length, at));
        if (d.consumed == 0) {
            result = -d.cutLength;
            break;
        }
        units += d.codePoint > 0xFFFF ? 2 : 1;
        at += d.consumed;
        if (d.codePoint == 0) {
            result = static_cast<std::ptrdiff_t>(units);
            break;
        }
    }
    SetOut(bytesConsumed, at);
    return result;
}

// Judges by the lead byte alone. Zero covers the terminator, continuation bytes and leads from F8
// up, so a loop that steps by this value must handle zero itself.
int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return lead == 0 ? 0 : 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Stops at a zero byte or at length. Any malformed or cut sequence makes the whole call fail, with
// the count left at 0.
bool CountCodePoints(const char* text, std::ptrdiff_t length, std::size_t* count) {
    SetOut(count, 0);
    if (text == nullptr) return false;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = 0, at = 0;
    while (!Ended(length, at) && s[at] != 0) {
        Decoded d = DecodeOne(s + at, Available(length, at));
        if (!d.valid) return false;
        at += d.consumed;
        ++n;
    }
    SetOut(count, n);
    return true;
}

// Returns 0 at the terminator without moving. Elsewhere at least one byte is consumed, so a loop
// until 0 comes to an end.
uint32_t DecodeNext(const char*& cursor) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(cursor);
    if (s == nullptr || *s == 0) return 0;
    Decoded d = DecodeOne(s, SIZE_MAX);
    cursor += d.consumed;
    return d.codePoint;
}

// Needs room for up to seven bytes, six plus the terminator, which the return value leaves out.
// Negative input becomes kReplacement; values above 0x10FFFF are written in long forms that
// DecodeOne replaces on reading.
std::size_t EncodeCodePoint(char* buffer, int32_t codePoint) {
    if (buffer == nullptr) return 0;
    uint32_t cp = codePoint < 0 ? kReplacement : static_cast<uint32_t>(codePoint);
    std::size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
    static const unsigned char kMarks[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (std::size_t i = n - 1; i > 0; --i) {
        buffer[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    buffer[0] = static_cast<char>(kMarks[n] | cp);
    buffer[n] = '\0';
    return n;
}

// maximum counts code points, capacity counts bytes with the terminator. A maximum below 3 is
// refused because the dots alone take three. The buffer must not overlap text, since the pieces
// are copied with memcpy.
char* TruncateMiddle(const char* text, char* buffer, std::size_t capacity, std::size_t maximum) {
    if (text == nullptr || buffer == nullptr || capacity == 0 || maximum < 3 || capacity < maximum) return nullptr;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    // Byte length of the sequence at offset at (malformed bytes count alone).
    auto step = [s](std::size_t at) {
        Decoded d = DecodeOne(s + at, SIZE_MAX);
        return d.consumed;
    };
    std::size_t total = 0;
    for (std::size_t at = 0; s[at] != 0; at += step(at)) ++total;

    std::size_t out = 0;
    // Copies the code points in [from, to); one that does not fit is left
    // out alone, so a later, shorter one may still take the room.
    auto copyRange = [&](const char* from, std::size_t begin, std::size_t to) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(from);
        for (std::size_t at = begin; at < to;) {
            std::size_t n = DecodeOne(bytes + at, SIZE_MAX).consumed;
            if (n == 0 || n > to - at) n = to - at;
            // out stays at or below capacity - 1, so the subtraction cannot wrap and the
            // terminator has room.
            if (n <= capacity - 1 - out) {
                std::memcpy(buffer + out, from + at, n);
                out += n;
            }
            at += n;
        }
    };
    std::size_t end = std::strlen(text);
    if (total <= maximum) {
        copyRange(text, 0, end);
    } else {
        // For ten code points "abcdefghij" and maximum 8, head is 2 and tail is 3, giving
        // "ab...hij".
        std::size_t head = (maximum - 3) / 2;
        std::size_t tail = maximum - 3 - head;
        std::size_t headEnd = 0, tailStart = 0, index = 0;
        for (std::size_t at = 0; s[at] != 0; at += step(at), ++index) {
            if (index == head) headEnd = at;
            if (index == total - tail) tailStart = at;
        }
        // With maximum 3 the tail is empty and the loop ends before index reaches total; tailStart
        // would stay 0 and the whole text would follow the dots.
        if (tail == 0) tailStart = end;
        copyRange(text, 0, headEnd);
        copyRange("...", 0, 3);
        copyRange(text, tailStart, end);
    }
    buffer[out] = '\0';
    return buffer;
}

}  // namespace Unicode
}  // namespace Valdrex
