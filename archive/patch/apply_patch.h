// The entry points of patching: parse a blob into a patch object, apply a
// transform chunk, and ApplyPatchBlob, which the delta layer's patch hook
// calls to turn a base file and a patch blob into the patched file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/patch/patch.h"

namespace Valdrex {
namespace Patch {

// Parses the window's blob; null with the reason in `message` (may be null)
// when it is no patch. The window is the patch's, or freed on failure.
std::unique_ptr<Patch> ParsePatch(std::unique_ptr<PatchWindow> window, std::string* message);

// Wraps a blob in memory (not copied; it must outlive the patch) and parses it.
std::unique_ptr<Patch> CreatePatch(const uint8_t* blob, std::size_t length, std::string* message);

// Applies the transform of the "XFRM" chunk at `chunk` (chunkLength bytes,
// at least 12). Records error 1006 for an unknown transform, or a "COPY"
// whose lengths differ.
bool ApplyTransform(const uint8_t* chunk, std::size_t chunkLength, uint8_t* output, std::size_t outputLength,
                    const uint8_t* source, std::size_t sourceLength);

// Parses the blob and applies it; false for a blob that does not parse or
// does not apply.
bool ApplyPatchBlob(const uint8_t* patch, std::size_t patchLength, uint8_t* output, std::size_t outputLength,
                    const uint8_t* source, std::size_t sourceLength);

}  // namespace Patch
}  // namespace Valdrex
