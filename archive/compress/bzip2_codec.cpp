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

}  // namespace System_VComp
