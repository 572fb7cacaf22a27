// Fuzz target for the PKWARE explode decoder: any bytes either explode into
// at most the destination's capacity or fail; fed in small pieces the
// decoder must give the same result as fed whole.
#include "archive/compress/pkware_explode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Pieces {
    const uint8_t* data;
    std::size_t left;
    std::size_t step;
};

uint32_t NextPiece(void* context, const uint8_t** data) {
    auto* p = static_cast<Pieces*>(context);
    const std::size_t n = p->left < p->step ? p->left : p->step;
    *data = p->data;
    p->data += n;
    p->left -= n;
    return static_cast<uint32_t>(n);
}

int Collect(void* context, const uint8_t* data, uint32_t length) {
    auto* out = static_cast<std::string*>(context);
    if (out->size() + length > (1u << 20)) {
        return 1;
    }
    out->append(reinterpret_cast<const char*>(data), length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<uint8_t> out(65536);
    uint32_t length = static_cast<uint32_t>(out.size());
    const bool whole = System_VComp::PkwareExplodeBuffer(out.data(), &length, data, static_cast<uint32_t>(size));
    if (whole && length > out.size()) {
        std::abort();
    }

    Pieces pieces{data, size, 1 + (size % 7)};
    std::string collected;
    const int result = System_VComp::PkwareExplode(NextPiece, &pieces, Collect, &collected);
    if (whole && (result != System_VComp::EXPLODE_OK || collected.size() != length ||
                  std::memcmp(collected.data(), out.data(), length) != 0)) {
        std::abort();
    }
    return 0;
}
