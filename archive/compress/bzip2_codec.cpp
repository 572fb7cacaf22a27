/*
 * Wraps libbz2 for whole buffers held in memory. The first two functions work into a buffer of
 * fixed capacity, where the length goes in as capacity and comes out as bytes written, unchanged
 * on failure; the third decompresses into an output that grows as needed.
 */
#include "archive/compress/library_codecs.h"

#include <bzlib.h>

namespace System_VComp {

bool Bzip2Compress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    unsigned int out = *length;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(destination), &out,
                                 const_cast<char*>(reinterpret_cast<const char*>(source)), sourceLength, 9, 0,
                                 0) != BZ_OK) {
        return false;
    }
    *length = out;
    return true;
}

bool Bzip2Decompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    unsigned int out = *length;
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(destination), &out,
                                   const_cast<char*>(reinterpret_cast<const char*>(source)), sourceLength, 0,
                                   0) != BZ_OK) {
        return false;
    }
    *length = out;
    return true;
}

bool Bzip2DecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) {
        return false;
    }
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(source));
    z.avail_in = sourceLength;
    int rc = BZ_OK;
    for (;;) {
        if (out->FreeBytes() == 0 && !out->Grow()) {
            break;
        }
        z.next_out = reinterpret_cast<char*>(out->Free());
        z.avail_out = out->FreeBytes();
        rc = BZ2_bzDecompress(&z);
        // avail_out is what the call left free: with 4096 bytes offered and 1000 left, 3096 are
        // recorded.
        out->Produced(out->FreeBytes() - z.avail_out);
        // BZ_OK with room left over means the input ran out before the stream's end; only a full
        // buffer is worth another round.
        if (rc != BZ_OK || z.avail_out != 0) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    // A truncated stream or a failed Grow leaves BZ_OK here, which is a failure too.
    return rc == BZ_STREAM_END;
}

}  // namespace System_VComp
