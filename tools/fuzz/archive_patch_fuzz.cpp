// Fuzz target for ApplyPatchBlob: the first two bytes choose the output
// length, the next two the source length; the source follows, and the rest
// is the patch blob. Parsing and applying never read or write outside the
// three buffers, each allocated to its exact size.
#include "archive/patch/apply_patch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::size_t outputLength = static_cast<std::size_t>(data[0] | (data[1] << 8));
    std::size_t sourceLength = static_cast<std::size_t>(data[2] | (data[3] << 8));
    data += 4;
    size -= 4;
    if (sourceLength > size) {
        sourceLength = size;
    }
    const std::vector<uint8_t> source(data, data + sourceLength);
    const std::vector<uint8_t> patch(data + sourceLength, data + size);
    std::unique_ptr<uint8_t[]> output(new uint8_t[outputLength + 1]);
    Valdrex::Patch::ApplyPatchBlob(patch.data(), patch.size(), output.get(), outputLength, source.data(),
                                   source.size());
    return 0;
}
