// The bytes a patch object reads its blob through: a window over the blob
// with the count of bytes loaded so far and the stream that could load more.
// A blob in memory is loaded whole and uses NullStream, whose read returns
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Patch {

class IStream {
public:
    virtual ~IStream() = default;
    // Up to `length` further bytes of the blob into buffer; the count read.
    virtual std::size_t Read(void* buffer, std::size_t length) = 0;
};

class NullStream final : public IStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
};

struct PatchWindow {
    std::size_t loaded = 0;
    const uint8_t* bytes = nullptr;
    std::size_t size = 0;
    bool owned = false;  // bytes were allocated for the window (new[])
    IStream* source = nullptr;

    PatchWindow() = default;
    PatchWindow(const PatchWindow&) = delete;
    PatchWindow& operator=(const PatchWindow&) = delete;
    ~PatchWindow() {
        if (owned) delete[] bytes;
    }
};

}  // namespace Patch
}  // namespace Valdrex
