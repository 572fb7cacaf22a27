// Test-side writer of patch blobs from their published layout: "BSDIFF40"
// payloads (from explicit control triples, or made from an old and a new
// file), the "BSD0" run-length packing, "PTCH" blobs and the older 24-byte
// header.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hash/md5.h"

namespace Testing {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Byte by byte: g++ 12 at -O3 takes a range insert into an empty vector for
// an overflow (-Wstringop-overflow).
inline void PutTag(Bytes& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// Sign-magnitude, as the format stores every number.
inline uint32_t SignMagnitude(int64_t v) {
    return v < 0 ? 0x80000000u | static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
}

struct Triple {
    int64_t add;
    int64_t copy;
    int64_t seek;
};

// A "BSDIFF40" payload; 8-byte header fields carry the number in their
// first 4 bytes.
inline Bytes Bsdiff40(const std::vector<Triple>& control, const Bytes& diff, const Bytes& extra, int64_t newSize,
                      int64_t controlLength = -1, int64_t diffLength = -1) {
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    const int64_t x = controlLength >= 0 ? controlLength : static_cast<int64_t>(12 * control.size());
    const int64_t y = diffLength >= 0 ? diffLength : static_cast<int64_t>(diff.size());
    for (int64_t v : {x, y, newSize}) {
        Put32(out, SignMagnitude(v));
        Put32(out, 0);
    }
    for (const Triple& t : control) {
        Put32(out, SignMagnitude(t.add));
        Put32(out, SignMagnitude(t.copy));
        Put32(out, SignMagnitude(t.seek));
    }
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Makes new from old in segments: each adds a stretch of old data from a
// position chosen at random (seeking back and forth) and copies the rest of
// the segment from the extra block.
inline Bytes DiffPayload(const Bytes& oldData, const Bytes& newData, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Triple> control;
    Bytes diff, extra;
    int64_t oldPos = 0;
    std::size_t newPos = 0;
    while (newPos < newData.size()) {
        const std::size_t segment = std::min<std::size_t>(newData.size() - newPos, 1 + rng() % 3000);
        // The first segment starts where the old position starts, at 0.
        const int64_t from =
            oldData.empty() || control.empty() ? 0 : static_cast<int64_t>(rng() % oldData.size());
        if (!control.empty()) control.back().seek = from - oldPos;
        oldPos = from;
        const std::size_t add = std::min<std::size_t>(segment, oldData.size() - static_cast<std::size_t>(from));
        for (std::size_t i = 0; i < add; ++i) {
            diff.push_back(static_cast<uint8_t>(newData[newPos + i] - oldData[static_cast<std::size_t>(from) + i]));
        }
        extra.insert(extra.end(), newData.begin() + static_cast<long>(newPos + add),
                     newData.begin() + static_cast<long>(newPos + segment));
        control.push_back(Triple{static_cast<int64_t>(add), static_cast<int64_t>(segment - add), 0});
        oldPos += static_cast<int64_t>(add);
        newPos += segment;
    }
    return Bsdiff40(control, diff, extra, static_cast<int64_t>(newData.size()));
}

// "BSD0" runs of `data` (without the size word): zero runs and literal runs
// of up to 128 bytes.
inline Bytes PackRuns(const Bytes& data) {
    Bytes out;
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t n = 0;
        if (data[i] == 0) {
            while (i + n < data.size() && data[i + n] == 0 && n < 128) ++n;
            out.push_back(static_cast<uint8_t>(n - 1));
        } else {
            while (i + n < data.size() && data[i + n] != 0 && n < 128) ++n;
            out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
            out.insert(out.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
        }
        i += n;
    }
    return out;
}

inline Bytes Bsd0(const Bytes& bsdiff, uint32_t sizeWordBias = 0) {
    Bytes out;
    Put32(out, static_cast<uint32_t>(bsdiff.size()) + sizeWordBias);
    const Bytes runs = PackRuns(bsdiff);
    out.insert(out.end(), runs.begin(), runs.end());
    return out;
}

struct PtchParts {
    bool withMd5 = true;
    bool withXfrm = true;
};

// A "PTCH" blob: PTCH, MD5_, then XFRM with the transform and payload.
inline Bytes Ptch(const char* transform, const Bytes& payload, const Bytes& oldData, const Bytes& newData,
                  PtchParts parts = {}) {
    Bytes out;
    PutTag(out, "PTCH");
    Put32(out, 0);  // the whole size, patched below
    Put32(out, static_cast<uint32_t>(oldData.size()));
    Put32(out, static_cast<uint32_t>(newData.size()));
    if (parts.withMd5) {
        PutTag(out, "MD5_");
        Put32(out, 40);
        const auto before = Valdrex::Hash::MD5Digest(oldData.data(), oldData.size());
        const auto after = Valdrex::Hash::MD5Digest(newData.data(), newData.size());
        out.insert(out.end(), before.begin(), before.end());
        out.insert(out.end(), after.begin(), after.end());
    }
    if (parts.withXfrm) {
        PutTag(out, "XFRM");
        Put32(out, static_cast<uint32_t>(12 + payload.size()));
        PutTag(out, transform);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    return out;
}

// The older format: 24-byte header, then the payload.
inline Bytes Legacy(uint8_t type, const Bytes& payload, const Bytes& oldData, uint32_t targetSize,
                    uint8_t version = 4, uint16_t headerSize = 24) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(headerSize));
    out.push_back(static_cast<uint8_t>(headerSize >> 8));
    out.push_back(version);
    out.push_back(type);
    Put32(out, static_cast<uint32_t>(crc32(0L, oldData.data(), static_cast<uInt>(oldData.size()))));
    Put32(out, static_cast<uint32_t>(oldData.size()));
    Put32(out, targetSize);
    out.resize(24, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace Testing
