// ThreadSanitizer cannot see the locks of glib and fontconfig (they are not
// instrumented), so pango's background fontconfig start-up ("[pango]
// FcInit") shows as races inside those libraries. A program or test built
// with -fsanitize=thread that draws text defines the sanitizer's hook with
// this text:
//
//   extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
#pragma once

namespace ui {

inline constexpr const char* kTsanFontSuppressions =
    "race:libfontconfig.so\n"
    "race:libpango-1.0.so\n"
    "race:libpangoft2-1.0.so\n"
    "race:libglib-2.0.so\n";

// LeakSanitizer: fontconfig keeps the pattern of its own start-up, which
// only FcFini frees, and ReleaseFontCaches cannot call that while pango's
// font thread may still hold fonts. Defined the same way:
//
//   extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }
inline constexpr const char* kLsanFontSuppressions = "leak:libfontconfig.so\n";

}  // namespace ui
