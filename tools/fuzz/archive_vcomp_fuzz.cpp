// Fuzz target for the compression dispatcher: the first two bytes choose
// the expected size, the rest is a block; decoding never overruns and never
// reports more than was asked. Then the block, compressed with the codec
// list the third byte picks, must decode back to itself.
#include "archive/compress/vcomp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint32_t expected = static_cast<uint32_t>(data[0] | (data[1] << 8)) + 1;
    const uint8_t pick = data[2];
    const uint8_t* block = data + 3;
    const uint32_t n = static_cast<uint32_t>(size - 3);

    std::vector<uint8_t> out(expected);
    uint32_t length = expected;
    if (n != 0 && System_VComp::Decompress(out.data(), &length, block, n) && length > expected) {
        std::abort();
    }

    static const System_VComp::CodecChoice kAll[] = {{0x02, 0}, {0x10, 0}, {0x12, 0}, {0x20, 0}, {0x22, 0}, {0x30, 0}};
    System_VComp::CodecChoice list[2] = {kAll[pick % 6], kAll[(pick / 6) % 6]};
    const uint32_t count = 1 + (pick >> 7);
    std::vector<uint8_t> packed(n + 1);
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    bool checksum = false;
    if (!System_VComp::Compress(packed.data(), &packedLength, &checksum, block, n, count, list) || packedLength > n) {
        std::abort();
    }
    if (n == 0) {
        return 0;
    }
    std::vector<uint8_t> back(n);
    uint32_t backLength = n;
    if (!System_VComp::Decompress(back.data(), &backLength, packed.data(), packedLength) || backLength != n ||
        std::memcmp(back.data(), block, n) != 0) {
        std::abort();
    }
    return 0;
}
