// Fuzz target for the UI layout reader: any bytes as a screen layout give
// a screen (perhaps an empty one) without a crash, whatever widgets, keys
// and values they hold.
#include "ui/layout/screen_loader.h"
#include "ui/widget/screen.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ui::Screen screen("fuzz");
    ui::LoadScreen(screen, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
