/*
 * Packs runs of zero bytes into single control bytes and copies other data as literal runs, behind
 * a 4-byte big-endian source length. A control byte with its high bit set announces 1 to 128
 * literal bytes; without it, the byte means 3 to 130 zeros. The compressor sends its output
 * through a Writer that refuses everything after its first failure. Decompression walks the
 * control bytes twice with Expand, first to check that they yield the declared length and only
 * then to write.
 */
#include "archive/compress/sparse_codec.h"

#include <algorithm>
#include <cstring>

namespace System_VComp {

namespace {

class Writer {
public:
    Writer(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}

    // False (and the writer is dead) when the bytes would reach the capacity.
    bool Put(const uint8_t* bytes, uint32_t count) {
        // The sum is taken in 64 bits so that it cannot wrap. Reaching the capacity already fails:
        // with a capacity of 5, the 4 header bytes fit but a fifth byte does not.
        if (!m_ok || static_cast<uint64_t>(m_used) + count >= m_capacity) {
            m_ok = false;
            return false;
        }
        std::memcpy(m_out + m_used, bytes, count);
        m_used += count;
        return true;
    }
    bool PutByte(uint8_t b) { return Put(&b, 1); }
    // The count must be 1 to 128, stored as 0x80 to 0xFF; Zeros takes 3 to 130, stored as 0x00 to
    // 0x7F. Counts outside these ranges would turn into a different control byte.
    bool Literal(const uint8_t* bytes, uint32_t count) {
        return PutByte(static_cast<uint8_t>(0x80 | (count - 1))) && Put(bytes, count);
    }
    bool Zeros(uint32_t count) { return PutByte(static_cast<uint8_t>(count - 3)); }

    uint32_t used() const { return m_used; }

private:
    uint8_t* m_out;
    uint32_t m_capacity;
    uint32_t m_used = 0;
    bool m_ok = true;
};

bool WriteLiterals(Writer& w, const uint8_t* p, uint32_t count) {
    // Leaves 2 to 129 bytes for the code below: 130 becomes 128 + 2, and 257 becomes 128 + 1 +
    // 128.
    while (count >= 130) {
        if (!w.Literal(p, 128)) {
            return false;
        }
        p += 128;
        count -= 128;
    }
    if (count == 129) {
        return w.Literal(p, 1) && w.Literal(p + 1, 128);
    }
    return count == 0 || w.Literal(p, count);
}

bool WriteZeros(Writer& w, uint32_t count) {
    // No remainder may fall below 3, the shortest run Zeros can express. So 134 becomes 130 + 4,
    // while 131 is split by the next step into 3 + 128 instead of 130 + 1. The caller must pass at
    // least 3.
    while (count > 133) {
        if (!w.Zeros(130)) {
            return false;
        }
        count -= 130;
    }
    if (count >= 131) {
        if (!w.Zeros(3)) {
            return false;
        }
        count -= 3;
    }
    return w.Zeros(count);
}

bool ZeroRunAt(const uint8_t* p, uint32_t i, uint32_t n) {
    return i + 2 < n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0;
}

}  // namespace

bool SparseCompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                    uint32_t sourceLength) {
    const uint32_t capacity = *destinationLength;
    if (capacity < 5) {
        return false;
    }
    Writer w(destination, capacity);
    const uint8_t header[4] = {static_cast<uint8_t>(sourceLength >> 24), static_cast<uint8_t>(sourceLength >> 16),
                               static_cast<uint8_t>(sourceLength >> 8), static_cast<uint8_t>(sourceLength)};
    if (!w.Put(header, 4)) {
        return false;
    }
    const uint32_t n = sourceLength;
    uint32_t i = 0;
    while (n - i > 3) {
        if (ZeroRunAt(source, i, n)) {
            uint32_t end = i;
            while (end < n && source[end] == 0) {
                ++end;
            }
            if (!WriteZeros(w, end - i)) {
                return false;
            }
            i = end;
        } else {
            uint32_t end = i;
            // Ends only at three zeros in a row, so one or two zeros between other bytes stay in
            // the literal run. The first test is known to be false here, so the run has at least
            // one byte.
            while (end < n && !ZeroRunAt(source, end, n)) {
                ++end;
            }
            if (!WriteLiterals(w, source + i, end - i)) {
                return false;
            }
            i = end;
        }
    }
    if (i < n) {
        // The last one to three bytes use the longest run of either kind and leave it to Expand to
        // clip it. For A, B, 0, 0, 0 the loop writes A and B as literals and stops with three
        // bytes left; 0x7F then means 130 zeros, cut to the 3 still declared.
        const uint32_t rest = n - i;
        bool anyNonZero = false;
        for (uint32_t k = i; k < n; ++k) {
            anyNonZero = anyNonZero || source[k] != 0;
        }
        if (anyNonZero) {
            if (!w.PutByte(0xFF) || !w.Put(source + i, rest)) {
                return false;
            }
        } else if (!w.PutByte(0x7F)) {
            return false;
        }
    }
    *destinationLength = w.used();
    return true;
}

namespace {

uint32_t DeclaredLength(const uint8_t* source) {
    return (static_cast<uint32_t>(source[0]) << 24) | (static_cast<uint32_t>(source[1]) << 16) |
           (static_cast<uint32_t>(source[2]) << 8) | source[3];
}

// Walks the control bytes: the bytes they give (clipped as the decoder
// clips them), writing them when `destination` is not null.
uint32_t Expand(uint8_t* destination, uint32_t declared, const uint8_t* source, uint32_t sourceLength) {
    uint32_t in = 4;
    uint32_t out = 0;
    while (in < sourceLength && out < declared) {
        const uint8_t control = source[in++];
        uint32_t count;
        if (control & 0x80) {
            // Clipped first to the declared length and then to the input left, so neither buffer
            // is overrun. A literal run cut short by the input makes the total fall below the
            // declared length, which the callers reject.
            count = std::min<uint32_t>((control & 0x7Fu) + 1u, declared - out);
            count = std::min(count, sourceLength - in);
            if (destination != nullptr) {
                std::memcpy(destination + out, source + in, count);
            }
            in += count;
        } else {
            count = std::min<uint32_t>(control + 3u, declared - out);
            if (destination != nullptr) {
                std::memset(destination + out, 0, count);
            }
        }
        out += count;
    }
    return out;
}

}  // namespace

bool SparseDecompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                      uint32_t sourceLength) {
    if (sourceLength < 5) {
        return false;
    }
    const uint32_t declared = DeclaredLength(source);
    // A stream that ends before its declared length is cut short: nothing
    // is written for it.
    if (declared > *destinationLength || Expand(nullptr, declared, source, sourceLength) != declared) {
        return false;
    }
    // The first pass has shown that this one writes exactly the declared bytes, which fit the
    // destination.
    Expand(destination, declared, source, sourceLength);
    *destinationLength = declared;
    return true;
}

bool SparseDecompressInto(std::vector<uint8_t>* out, uint32_t limit, const uint8_t* source, uint32_t sourceLength) {
    if (sourceLength < 5) {
        return false;
    }
    const uint32_t declared = DeclaredLength(source);
    if (declared > limit || Expand(nullptr, declared, source, sourceLength) != declared) {
        return false;
    }
    // The vector is resized only after the control bytes have proved the declared length, so a
    // large claim in the header alone reserves nothing, and a rejected stream leaves the vector
    // unchanged.
    out->resize(declared);
    Expand(out->data(), declared, source, sourceLength);
    return true;
}

}  // namespace System_VComp
