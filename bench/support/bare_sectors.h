// The rival side of the extraction benchmarks: a file's sectors packed
// with the archive's zlib codec, as the archive stores them (a sector that
// does not shrink is kept as it is), and the same sectors inflated again
// with bare zlib, without the archive library.
#pragma once

#include "archive/compress/vcomp.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Bench {

using Sectors = std::vector<std::vector<uint8_t>>;

inline Sectors PackSectors(const uint8_t* data, size_t size, uint32_t sectorSize) {
    const System_VComp::CodecChoice zlib{System_VComp::CODEC_ZLIB, 0};
    Sectors sectors;
    for (size_t at = 0; at < size; at += sectorSize) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(sectorSize, size - at));
        std::vector<uint8_t> packed(n);
        uint32_t length = n;
        bool sum = false;
        System_VComp::Compress(packed.data(), &length, &sum, data + at, n, 1, &zlib);
        packed.resize(length);
        sectors.push_back(std::move(packed));
    }
    return sectors;
}

// Fills `out` (the file's size) from its packed sectors; throws when one
// does not inflate to its length.
inline void InflateSectors(const Sectors& sectors, uint32_t sectorSize, std::vector<uint8_t>* out) {
    size_t at = 0;
    for (const std::vector<uint8_t>& s : sectors) {
        const size_t want = std::min<size_t>(sectorSize, out->size() - at);
        if (s.size() == want) {
            std::memcpy(out->data() + at, s.data(), want);
        } else {
            uLongf length = want;
            // The first byte names the codec.
            if (uncompress(out->data() + at, &length, s.data() + 1, s.size() - 1) != Z_OK || length != want)
                throw std::runtime_error("inflate failed");
        }
        at += want;
    }
}

}  // namespace Bench
