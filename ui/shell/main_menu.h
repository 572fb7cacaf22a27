// The application menu: its five items with their localised titles. The
// window has no menu bar on Linux; the Quit and Hide items are reached as
// Ctrl+Q and Ctrl+H, and the others have no counterpart here.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

struct MenuItem {
    const char* key;        // the localisation key
    const char* command;    // "about", "hide", "hide_others", "show_all", "quit"
    std::string title;      // the localised title
};

// The items in order, titled in the selected language (keys not remapped).
std::vector<MenuItem> LocalizedMainMenu();

}  // namespace Bootstrapper
