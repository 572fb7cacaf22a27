// The font libraries' start-up races and exit-time caches that the
// sanitizers cannot judge (see ui/canvas/font_sanitizer_suppressions.h).
#include "ui/canvas/font_sanitizer_suppressions.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }
