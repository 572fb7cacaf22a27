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

}  // namespace ui
