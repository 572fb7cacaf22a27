#include "ui/shell/main_menu.h"

#include "ui/localization/localization_table.h"

namespace Bootstrapper {

std::vector<MenuItem> LocalizedMainMenu() {
    std::vector<MenuItem> items = {{"Menu_About", "about", ""},
                                   {"Menu_Hide", "hide", ""},
                                   {"Menu_HideOthers", "hide_others", ""},
                                   {"Menu_ShowAll", "show_all", ""},
                                   {"Menu_Quit", "quit", ""}};
    for (MenuItem& item : items) item.title = Localize(item.key);
    return items;
}

}  // namespace Bootstrapper
