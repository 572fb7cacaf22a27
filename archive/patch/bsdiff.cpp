/*
 * Rebuilds new data from old data plus a "BSDIFF40" payload, and unpacks the run-length form that
 * "BSD0" puts around such a payload. Callers run UnpackBsd0 first and hand its result to
 * ApplyBsdiff40. That function walks the control triples with separate positions in the control,
 * difference and extra blocks, the old data and the output, and checks each length against what is
 * left before it touches memory.
 */
#include "archive/patch/bsdiff.h"

#include <cstring>

#include "archive/table/le_bytes.h"

namespace Valdrex {
namespace Patch {
namespace {

// The sign is a separate bit, not two's complement: 0x80000005 is -5, and 0x80000000 is 0.
int64_t SignMagnitude(const uint8_t* p) {
    const uint32_t word = Vellio::Le::Get32(p);
    const int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) != 0 ? -magnitude : magnitude;
}

}  // namespace

bool ApplyBsdiff40(const uint8_t* payload, std::size_t payloadLength, uint8_t* output, std::size_t outputLength,
                   const uint8_t* source, std::size_t sourceLength) {
    if (payloadLength < 32 || std::memcmp(payload, "BSDIFF40", 8) != 0) return false;
    const int64_t controlLength = SignMagnitude(payload + 8);
    const int64_t diffLength = SignMagnitude(payload + 16);
    const int64_t newSize = SignMagnitude(payload + 24);
    if (controlLength < 0 || diffLength < 0 || newSize < 0) return false;
    if (static_cast<uint64_t>(newSize) != outputLength) return false;
    // Both lengths are below 2^31, so the 64-bit sum can't wrap and one comparison covers both
    // blocks.
    const uint64_t blocks = 32 + static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength);
    if (blocks > payloadLength) return false;

    const uint8_t* control = payload + 32;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + diffLength;
    const uint64_t extraLength = payloadLength - blocks;
    uint64_t controlPos = 0, diffPos = 0, extraPos = 0;
    const uint64_t n = outputLength;
    const int64_t m = static_cast<int64_t>(sourceLength);
    uint64_t newPos = 0;
    int64_t oldPos = 0;
    while (newPos < n) {
        // A triple may add and copy nothing, but it still uses up 12 control bytes, so the loop
        // ends at the latest when the control block runs out.
        if (static_cast<uint64_t>(controlLength) - controlPos < 12) return false;
        const int64_t add = SignMagnitude(control + controlPos);
        const int64_t copy = SignMagnitude(control + controlPos + 4);
        const int64_t seek = SignMagnitude(control + controlPos + 8);
        controlPos += 12;

        // Negative lengths, or lengths past the new data, the old data or
        // their block, fail rather than being read as huge counts.
        if (add < 0 || copy < 0) return false;
        const uint64_t addLength = static_cast<uint64_t>(add);
        if (addLength > n - newPos || addLength > static_cast<uint64_t>(diffLength) - diffPos) return false;
        // A seek may leave oldPos outside the old data. That matters only once bytes are read from
        // there, so a triple with add 0 passes.
        if (add > 0 && (oldPos < 0 || oldPos > m || add > m - oldPos)) return false;
        for (uint64_t i = 0; i < addLength; ++i) {
            // The sum is cut to a byte: difference 0xFF on old byte 0x03 gives 0x02.
            output[newPos + i] = static_cast<uint8_t>(diff[diffPos + i] + source[oldPos + static_cast<int64_t>(i)]);
        }
        newPos += addLength;
        diffPos += addLength;
        oldPos += add;

        const uint64_t copyLength = static_cast<uint64_t>(copy);
        if (copyLength > n - newPos || copyLength > extraLength - extraPos) return false;
        if (copyLength > 0) std::memcpy(output + newPos, extra + extraPos, copyLength);
        newPos += copyLength;
        extraPos += copyLength;
        // The seek counts from the end of the bytes just added: from 0, add 10 and seek -4 lead to
        // 6.
        oldPos += seek;
    }
    // Leftover bytes in a block mean failure even though the output is already full, so the output
    // counts only when this returns true.
    return controlPos == static_cast<uint64_t>(controlLength) && diffPos == static_cast<uint64_t>(diffLength) &&
           extraPos == extraLength;
}

bool UnpackBsd0(const uint8_t* runs, std::size_t runsLength, uint64_t unpackedSize, std::vector<uint8_t>* out) {
    // One control byte makes at most 128 bytes.
    if (unpackedSize > static_cast<uint64_t>(runsLength) * 128) return false;
    out->assign(static_cast<std::size_t>(unpackedSize), 0);
    std::size_t in = 0;
    std::size_t made = 0;
    while (in < runsLength && made < out->size()) {
        const uint8_t c = runs[in++];
        // 0x82 takes the next 3 bytes as they are; 0x02 stands for 3 zeros, which the buffer
        // already holds, so only made moves on.
        std::size_t count = static_cast<std::size_t>(c & 0x7F) + 1;
        if (count > out->size() - made) count = out->size() - made;
        if ((c & 0x80) != 0) {
            if (count > runsLength - in) count = runsLength - in;
            std::memcpy(out->data() + made, runs + in, count);
            in += count;
        }
        made += count;
    }
    return true;
}

}  // namespace Patch
}  // namespace Valdrex
