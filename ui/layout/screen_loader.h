// ui::LoadScreen turns a layout document into the widgets of a screen.
//
// A layout is a UTF-8 JSON object whose member "screen" is an array; each
// element is an object whose first member names the widget type ("frame",
// "button", "checkbox", "image", "label", "status", "link", "progress",
// "layer") and holds that widget's keys:
//
//   {"screen": [
//     {"frame":  {"bounds": [0, 0, 640, 400], "asset": "{WindowBackground}", "box": [0, 0, 640, 40]}},
//     {"button": {"bounds": [480, 340, 120, 36], "id": "install_button", "action": "install",
//                 "text": "{Btn_Start}", "image_up": "button_up.png"}}]}
//
// Layouts are written with y growing downward; the first layer (the
// background frame) gives the screen height H, and everything is flipped to
// y growing upward. Errors never stop the program: unparsable text or a
// root without a "screen" array gives an empty screen, unknown or malformed
// elements are skipped, wrong or missing keys leave defaults.
#pragma once

#include <string>

#include "ui/widget/screen.h"

namespace ui {

// Fills an empty screen from the layout text.
void LoadScreen(Screen& screen, const std::string& text);

}  // namespace ui
