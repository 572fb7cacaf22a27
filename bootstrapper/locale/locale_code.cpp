/*
 * Accepts exactly four ASCII letters, tested by plain range comparisons that no process locale can
 * change.
 */
#include "bootstrapper/locale/locale_code.h"

namespace Bootstrapper {

bool IsLocaleCode(std::string_view code) {
    if (code.size() != 4) return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

}  // namespace Bootstrapper
