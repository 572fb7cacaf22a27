// The font libraries' start-up races that ThreadSanitizer cannot see through,
// and fontconfig's own start-up pattern (see ui/canvas/tsan_font_suppressions.h).
#include "ui/canvas/tsan_font_suppressions.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }
