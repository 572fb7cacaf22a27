/*
 * Builds a new item list on every call, with empty titles at first, then fills each title from its
 * key, so a list made earlier keeps the titles of the language it was built in.
 */
#include "ui/shell/main_menu.h"

#include "ui/localization/localization_table.h"

namespace Bootstrapper {

std::vector<MenuItem> LocalizedMainMenu() {
    std::vector<MenuItem> items = {{"Menu_About", "about", "", false, false},
                                   {"Menu_Hide", "hide", "", true, true},
                                   {"Menu_HideOthers", "hide_others", "", false, false},
                                   {"Menu_ShowAll", "show_all", "", false, false},
                                   {"Menu_Quit", "quit", "", true, true}};
    for (MenuItem& item : items) item.title = Localize(item.key);
    return items;
}

}  // namespace Bootstrapper
