// Releases the font caches when the test program ends, so that the leak
// check reports only what the code under test lost.
#include "ui/canvas/cairo_canvas.h"

#include <gtest/gtest.h>

namespace {

class FontCacheEnvironment : public ::testing::Environment {
public:
    void TearDown() override { ui::ReleaseFontCaches(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FontCacheEnvironment);

}  // namespace
