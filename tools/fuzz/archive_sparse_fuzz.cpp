// Fuzz target for the sparse codec: decoding any bytes never writes past
// the capacity; compressing any bytes either fails or decodes back to them.
#include "archive/compress/sparse_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const uint32_t n = static_cast<uint32_t>(size);
    std::vector<uint8_t> out(4096);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (System_VComp::SparseDecompress(out.data(), &length, data, n) && length > out.size()) {
        std::abort();
    }

    std::vector<uint8_t> packed(size + 8);
    uint32_t packedLength = n > 1 ? n - 1 : 0;
    if (System_VComp::SparseCompress(packed.data(), &packedLength, data, n)) {
        if (packedLength >= (n > 1 ? n - 1 : 0)) {
            std::abort();
        }
        std::vector<uint8_t> back(size);
        uint32_t backLength = n;
        if (!System_VComp::SparseDecompress(back.data(), &backLength, packed.data(), packedLength) ||
            backLength != n || (n != 0 && std::memcmp(back.data(), data, n) != 0)) {
            std::abort();
        }
    }
    return 0;
}
