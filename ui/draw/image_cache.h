// The process-wide image cache: each image resource is read once and kept
// until the process ends; a name that names no loadable image is cached as
// null, which draws nothing. Guarded by its own mutex (the main thread is
// its only user today, but loading may start from any thread).
#pragma once

#include <string>

#include "ui/canvas/canvas.h"

namespace ui {

// The image of that resource name ("cv_background.png": base name and the
// extension as type; a name without "." names the file as it stands),
// loading it on first use.
const Picture* GetImage(const std::string& name);

// Forgets every cached image (tests that change the resource folders).
void ResetImageCacheForTests();

}  // namespace ui
