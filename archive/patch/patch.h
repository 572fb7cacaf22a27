// Patch blobs as objects: a "PTCH" blob (V2Patch) or one with the older
// 24-byte header (LegacyPatch), parsed from a window over the blob and
// applied to a source to make the target.
//
// "PTCH" blob: chunks in sequence from offset 0, little-endian, each but
// "PTCH" starting with {tag, u32 chunk size including these 8 bytes}:
//
//   chunk   offset  size  field
//   "PTCH"  0       4     tag
//           4       4     size of the whole patch (the walk skips 16 bytes)
//           8       4     source size
//           12      4     target size
//   "MD5_"  8       16    MD5 of the source
//           24      16    MD5 of the target
//   "XFRM"  8       4     transform: "BSD0", "BSDP", "COPY" or "COUP"
//           12      size - 12  transform payload
//
// Older blob: u16 header size (24), u8 version (4), u8 transform (1 "COPY",
// 2 "BSDP", 4 "BSD0", 16 "CPOG", 32 "COUP"), u32 CRC-32 of the source, u32
// source size, u32 target size, 8 bytes not read, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/patch/patch_window.h"

namespace Valdrex {
namespace Patch {

// A four-letter tag as stored: its first character in the lowest byte.
constexpr uint32_t Tag(const char (&text)[5]) {
    return uint32_t{static_cast<uint8_t>(text[0])} | (uint32_t{static_cast<uint8_t>(text[1])} << 8) |
           (uint32_t{static_cast<uint8_t>(text[2])} << 16) | (uint32_t{static_cast<uint8_t>(text[3])} << 24);
}

class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    virtual const char* GetName() const = 0;
    virtual const uint8_t* GetPayload(std::size_t* length) const = 0;
    virtual uint32_t GetHeaderSize() const = 0;
    // Makes the target in output from the source; false on any failure.
    virtual bool Apply(const uint8_t* source, std::size_t sourceLength, uint8_t* output,
                       std::size_t outputLength) const = 0;
    // Whether data is the source this patch was made for; else a message.
    virtual bool Verify(const uint8_t* data, std::size_t length, std::string* message) const = 0;
};

class V2Patch final : public Patch {
public:
    // The chunks' positions in the window's bytes, already checked to lie
    // inside the blob.
    V2Patch(std::unique_ptr<PatchWindow> window, std::size_t ptch, std::size_t md5, std::size_t xfrm);

    uint32_t GetSourceSize() const override;
    uint32_t GetTargetSize() const override;
    uint32_t GetTransformType() const override;
    const char* GetName() const override { return "v2patch"; }
    const uint8_t* GetPayload(std::size_t* length) const override;
    uint32_t GetHeaderSize() const override { return static_cast<uint32_t>(xfrm_ + 12); }
    bool Apply(const uint8_t* source, std::size_t sourceLength, uint8_t* output,
               std::size_t outputLength) const override;
    bool Verify(const uint8_t* data, std::size_t length, std::string* message) const override;

private:
    std::unique_ptr<PatchWindow> window_;
    std::size_t ptch_;
    std::size_t md5_;
    std::size_t xfrm_;
};

class LegacyPatch final : public Patch {
public:
    LegacyPatch(std::unique_ptr<PatchWindow> window, uint8_t typeByte, uint32_t type, uint32_t sourceCrc,
                uint32_t sourceSize, uint32_t targetSize);

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return type_; }
    const char* GetName() const override { return "legacy"; }
    const uint8_t* GetPayload(std::size_t* length) const override;
    uint32_t GetHeaderSize() const override { return 24; }
    bool Apply(const uint8_t* source, std::size_t sourceLength, uint8_t* output,
               std::size_t outputLength) const override;
    bool Verify(const uint8_t* data, std::size_t length, std::string* message) const override;

private:
    std::unique_ptr<PatchWindow> window_;
    uint8_t typeByte_;
    uint32_t type_;
    uint32_t sourceCrc_;
    uint32_t sourceSize_;
    uint32_t targetSize_;
};

}  // namespace Patch
}  // namespace Valdrex
