/*
 * Turns a patch blob into a patch object and carries out the transform it names. ParsePatch looks
 * for the tagged chunks first and falls back to the 24-byte header when there is no "PTCH" chunk;
 * CreatePatch feeds it a blob held in memory. ApplyPatchBlob chains parsing with the object's
 * Apply, which for a V2Patch comes back here to ApplyTransform. The parsers check positions and
 * sizes once, and the patch objects rely on that when they read fields later.
 */
#include "archive/patch/apply_patch.h"

#include <cstring>
#include <vector>

#include "archive/handle/vfile_errors.h"
#include "archive/patch/bsdiff.h"
#include "archive/table/le_bytes.h"

namespace Valdrex {
namespace Patch {

using Vellio::Le::Get32;

namespace {

// Finds the chunk `tag` by walking from offset 0; 64-bit positions bounded
// by the blob. The chunk's fixed part must lie inside the blob, and for
// "XFRM" its stated size too (at least its fixed 12 bytes), else it counts
// as missing.
bool FindChunk(const PatchWindow& window, uint32_t tag, std::size_t fixed, std::size_t* at) {
    const uint64_t size = window.size;
    uint64_t pos = 0;
    // pos never passes size here, because each step is checked at the bottom of the loop, so the
    // unsigned subtraction can't wrap.
    while (size - pos >= 8) {
        const uint32_t chunkTag = Get32(window.bytes + pos);
        const uint32_t chunkSize = Get32(window.bytes + pos + 4);
        if (chunkTag == tag) {
            // Callers later read fixed fields at offsets from this chunk without checking again,
            // so a chunk cut off by the end of the blob has to be refused here.
            if (size - pos < fixed) return false;
            if (tag == Tag("XFRM") && (chunkSize < fixed || chunkSize > size - pos)) return false;
            *at = static_cast<std::size_t>(pos);
            return true;
        }
        // The size field of "PTCH" covers the whole patch, so adding it would jump past the other
        // chunks. With 16 skipped, "MD5_" is found at 16, and if its size is 40, "XFRM" is found
        // at 56.
        if (chunkTag == Tag("PTCH")) {
            pos += 16;
        } else {
            // A size of 0 would leave pos where it is and loop forever.
            if (chunkSize == 0) return false;
            pos += chunkSize;
        }
        if (pos > size) return false;
    }
    return false;
}

void SetMessage(std::string* message, const char* text) {
    if (message != nullptr) *message = text;
}

// Maps the older header's transform byte to the tag the newer format uses, so that both kinds of
// patch report the same types. 0 means an unknown byte and makes the parse fail.
uint32_t LegacyType(uint8_t typeByte) {
    switch (typeByte) {
        case 1: return Tag("COPY");
        case 2: return Tag("BSDP");
        case 4: return Tag("BSD0");
        case 16: return Tag("CPOG");
        case 32: return Tag("COUP");
        default: return 0;
    }
}

// Shared by the windows CreatePatch makes: their bytes are all in memory and marked as loaded from
// the start.
NullStream g_nullStream;

}  // namespace

std::unique_ptr<Patch> ParsePatch(std::unique_ptr<PatchWindow> window, std::string* message) {
    std::size_t ptch = 0;
    // Once "PTCH" is found the blob is committed to the newer format: a missing "MD5_" or "XFRM"
    // fails the parse and the older header isn't tried.
    if (FindChunk(*window, Tag("PTCH"), 16, &ptch)) {
        std::size_t md5 = 0, xfrm = 0;
        if (!FindChunk(*window, Tag("MD5_"), 40, &md5)) {
            SetMessage(message, "New style patch - couldn't find MD5 chunk");
            return nullptr;
        }
        if (!FindChunk(*window, Tag("XFRM"), 12, &xfrm)) {
            SetMessage(message, "New style patch - couldn't find transform chunk");
            return nullptr;
        }
        return std::make_unique<V2Patch>(std::move(window), ptch, md5, xfrm);
    }
    // At least 24 bytes must be there before the header fields, which reach up to offset 16, are
    // read; it also keeps LegacyPatch's payload length from going below zero.
    if (window->size <= 23) {
        SetMessage(message, "Failed to read old-style header - too short?");
        return nullptr;
    }
    const uint8_t* header = window->bytes;
    if (Vellio::Le::Get16(header) != 24) {
        SetMessage(message, "Old style patch - header size mismatch");
        return nullptr;
    }
    if (header[2] != 4) {
        SetMessage(message, "Old style patch - version mismatch");
        return nullptr;
    }
    const uint32_t type = LegacyType(header[3]);
    if (type == 0) {
        SetMessage(message, "Old style patch - Invalid flag for transform type");
        return nullptr;
    }
    const uint8_t typeByte = header[3];
    const uint32_t crc = Get32(header + 4);
    const uint32_t sourceSize = Get32(header + 8);
    const uint32_t targetSize = Get32(header + 12);
    return std::make_unique<LegacyPatch>(std::move(window), typeByte, type, crc, sourceSize, targetSize);
}

std::unique_ptr<Patch> CreatePatch(const uint8_t* blob, std::size_t length, std::string* message) {
    auto window = std::make_unique<PatchWindow>();
    window->bytes = blob;
    // A null blob counts as empty whatever length says, so it fails in ParsePatch as too short and
    // is never read.
    window->size = blob != nullptr ? length : 0;
    window->loaded = window->size;
    window->source = &g_nullStream;
    return ParsePatch(std::move(window), message);
}

bool ApplyTransform(const uint8_t* chunk, std::size_t chunkLength, uint8_t* output, std::size_t outputLength,
                    const uint8_t* source, std::size_t sourceLength) {
    if (chunkLength < 12) return false;
    const uint32_t type = Get32(chunk + 8);
    const uint8_t* payload = chunk + 12;
    const std::size_t payloadLength = chunkLength - 12;
    // The payload starts with the unpacked size, followed by the runs. The size is used as it
    // stands here, while LegacyPatch::Apply first takes 24 off its own.
    if (type == Tag("BSD0")) {
        if (payloadLength < 4) return false;
        std::vector<uint8_t> unpacked;
        if (!UnpackBsd0(payload + 4, payloadLength - 4, Get32(payload), &unpacked)) return false;
        return ApplyBsdiff40(unpacked.data(), unpacked.size(), output, outputLength, source, sourceLength);
    }
    if (type == Tag("BSDP")) return ApplyBsdiff40(payload, payloadLength, output, outputLength, source, sourceLength);
    // "COPY" takes the target from the source and ignores the payload, so it works only for equal
    // lengths. Unequal ones fall through to the recorded error below.
    if (type == Tag("COPY") && outputLength == sourceLength) {
        if (sourceLength > 0) std::memcpy(output, source, sourceLength);
        return true;
    }
    // "COUP" is a known type that isn't applied, so it fails without recording an error.
    if (type == Tag("COUP")) return false;
    Vellio::RecordArchiveError(static_cast<int32_t>(Vellio::VFILE_ERROR_FILE_INVALID),
                               "%s - apply patch error %u %u %u %u", "ApplyTransform", type,
                               static_cast<unsigned>(payloadLength), static_cast<unsigned>(outputLength),
                               static_cast<unsigned>(sourceLength));
    return false;
}

bool ApplyPatchBlob(const uint8_t* patch, std::size_t patchLength, uint8_t* output, std::size_t outputLength,
                    const uint8_t* source, std::size_t sourceLength) {
    std::unique_ptr<Patch> parsed = CreatePatch(patch, patchLength, nullptr);
    if (!parsed) return false;
    return parsed->Apply(source, sourceLength, output, outputLength);
}

}  // namespace Patch
}  // namespace Valdrex
