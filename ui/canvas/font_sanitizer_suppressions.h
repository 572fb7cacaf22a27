// What the sanitizers cannot judge inside the font libraries. A program or
// test built with a sanitizer that draws text defines the sanitizer's hooks
// with these texts:
//
//   extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
//   extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }
#pragma once

namespace ui {

// ThreadSanitizer cannot see the locks of glib and fontconfig (they are not
// instrumented), so pango's background fontconfig start-up ("[pango]
// FcInit") shows as races inside those libraries.
inline constexpr const char* kTsanFontSuppressions =
    "race:libfontconfig.so\n"
    "race:libpango-1.0.so\n"
    "race:libpangoft2-1.0.so\n"
    "race:libglib-2.0.so\n";

// Fontconfig's caches are freed only by FcFini, which aborts while pango's
// font thread still holds a pattern (ui::ReleaseFontCaches leaves it out),
// so LeakSanitizer sees them as lost at exit.
inline constexpr const char* kLsanFontSuppressions = "leak:libfontconfig.so\n";

}  // namespace ui
