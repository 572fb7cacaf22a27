// The application menu: its five items with their localised titles, in the
// order of a Mac application menu. The window has no menu bar on Linux; the
// menu opens over the window (menu_popup.h) on a right click, the Menu key
// or F10, and Quit and Hide are also Ctrl+Q and Ctrl+H. "About", "Hide
// Others" and "Show All" have no counterpart on an X11 desktop (there is no
// standard about panel, and one program does not hide or show the windows
// of others), so they are shown disabled.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

struct MenuItem {
    const char* key;        // the localisation key
    const char* command;    // "about", "hide", "hide_others", "show_all", "quit"
    std::string title;      // the localised title
    bool enabled;           // whether choosing it does anything here
    bool separatorBefore;   // a line above the item
};

// The items in order, titled in the selected language (keys not remapped).
std::vector<MenuItem> LocalizedMainMenu();

}  // namespace Bootstrapper
