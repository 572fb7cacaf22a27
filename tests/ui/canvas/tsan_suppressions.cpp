// The font libraries' start-up races that ThreadSanitizer cannot see through
// (see ui/canvas/tsan_font_suppressions.h).
#include "ui/canvas/tsan_font_suppressions.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
