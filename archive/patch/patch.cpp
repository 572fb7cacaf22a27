/*
 * Implements the two kinds of patch object, which read their fields straight from the window's
 * bytes. V2Patch works from the chunk positions ParsePatch found and leaves the transform to
 * ApplyTransform. LegacyPatch holds its header fields as members, checks the source's size and
 * CRC-32 itself, and calls the bsdiff functions directly. Verify compares data with the source's
 * checksum in both: MD5 in the newer format, CRC-32 in the older.
 */
#include "archive/patch/patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/patch/apply_patch.h"
#include "archive/patch/bsdiff.h"
#include "archive/table/le_bytes.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"

namespace Valdrex {
namespace Patch {

using Vellio::Le::Get32;

V2Patch::V2Patch(std::unique_ptr<PatchWindow> window, std::size_t ptch, std::size_t md5, std::size_t xfrm)
    : window_(std::move(window)), ptch_(ptch), md5_(md5), xfrm_(xfrm) {}

uint32_t V2Patch::GetSourceSize() const { return Get32(window_->bytes + ptch_ + 8); }

uint32_t V2Patch::GetTargetSize() const { return Get32(window_->bytes + ptch_ + 12); }

uint32_t V2Patch::GetTransformType() const { return Get32(window_->bytes + xfrm_ + 8); }

// The subtraction can't wrap, since FindChunk refuses an "XFRM" chunk smaller than 12 bytes. A
// chunk size of 52 leaves 40 payload bytes.
const uint8_t* V2Patch::GetPayload(std::size_t* length) const {
    *length = Get32(window_->bytes + xfrm_ + 4) - 12;
    return window_->bytes + xfrm_ + 12;
}

bool V2Patch::Apply(const uint8_t* source, std::size_t sourceLength, uint8_t* output,
                    std::size_t outputLength) const {
    return ApplyTransform(window_->bytes + xfrm_, Get32(window_->bytes + xfrm_ + 4), output, outputLength, source,
                          sourceLength);
}

bool V2Patch::Verify(const uint8_t* data, std::size_t length, std::string* message) const {
    uint8_t actual[16];
    Hash::MD5(actual, data, length);
    // Offset 8 is the source's MD5, just behind the tag and size; the target's follows at 24 and
    // isn't used here.
    const uint8_t* expected = window_->bytes + md5_ + 8;
    if (std::memcmp(actual, expected, 16) == 0) return true;
    if (message != nullptr) {
        // A digest takes 32 hex digits and a terminator. The finished message is 103 characters
        // long, so it fits in text.
        char expectedText[33], actualText[33], text[128];
        Hex::FromDigest(expected, expectedText, sizeof expectedText);
        Hex::FromDigest(actual, actualText, sizeof actualText);
        std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText);
        *message = text;
    }
    return false;
}

LegacyPatch::LegacyPatch(std::unique_ptr<PatchWindow> window, uint8_t typeByte, uint32_t type, uint32_t sourceCrc,
                         uint32_t sourceSize, uint32_t targetSize)
    : window_(std::move(window)),
      typeByte_(typeByte),
      type_(type),
      sourceCrc_(sourceCrc),
      sourceSize_(sourceSize),
      targetSize_(targetSize) {}

// ParsePatch makes this object only for blobs of at least 24 bytes, so the length is 0 or more.
const uint8_t* LegacyPatch::GetPayload(std::size_t* length) const {
    *length = window_->size - 24;
    return window_->bytes + 24;
}

namespace {

uint32_t Crc32(const uint8_t* data, std::size_t length) {
    // This call returns zlib's starting value, which is also the result for empty data.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call.
    while (length > 0) {
        // Pieces of 1 GiB fit in uInt, and each call carries on from the last value, so 3 GiB
        // takes three calls and gives the same CRC as a single pass.
        const uInt piece = static_cast<uInt>(length > 0x40000000u ? 0x40000000u : length);
        crc = crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

bool LegacyPatch::Apply(const uint8_t* source, std::size_t sourceLength, uint8_t* output,
                        std::size_t outputLength) const {
    // The output may be larger than the target at this point, but the bsdiff types still need
    // outputLength to equal the new size in their payload.
    if (outputLength < targetSize_ || sourceLength != sourceSize_) return false;
    if (Crc32(source, sourceLength) != sourceCrc_) return false;
    std::size_t payloadLength = 0;
    const uint8_t* payload = GetPayload(&payloadLength);
    if (type_ == Tag("BSD0") || type_ == Tag("BSDP")) {
        // 32 bytes leave at least 8 of payload, so the size word can be read and payloadLength - 4
        // can't wrap.
        if (window_->size < 32) return false;
        if (typeByte_ == 2) return ApplyBsdiff40(payload, payloadLength, output, outputLength, source, sourceLength);
        if (typeByte_ != 4) return false;
        // The stored size counts the 24 header bytes too.
        const uint32_t stored = Get32(payload);
        // A stored 1024 means 1000 unpacked bytes; anything under 24 would wrap to a huge size.
        if (stored < 24) return false;
        std::vector<uint8_t> unpacked;
        if (!UnpackBsd0(payload + 4, payloadLength - 4, stored - 24u, &unpacked)) return false;
        return ApplyBsdiff40(unpacked.data(), unpacked.size(), output, outputLength, source, sourceLength);
    }
    // Here the payload is the whole new file, unlike "COPY" in ApplyTransform, which copies the
    // source. Output bytes past the payload's end stay as they were.
    if (type_ == Tag("COPY") || type_ == Tag("CPOG")) {
        if (payloadLength > outputLength) return false;
        if (payloadLength > 0) std::memcpy(output, payload, payloadLength);
        return true;
    }
    // "COUP" ends here: it parses, but applying it fails.
    return false;
}

// Checks the CRC alone; the source size is compared only in Apply.
bool LegacyPatch::Verify(const uint8_t* data, std::size_t length, std::string* message) const {
    const uint32_t actual = Crc32(data, length);
    if (actual == sourceCrc_) return true;
    if (message != nullptr) {
        char text[80];
        std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", sourceCrc_, actual);
        *message = text;
    }
    return false;
}

}  // namespace Patch
}  // namespace Valdrex
