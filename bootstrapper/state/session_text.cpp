/*
 * Refuses an empty or overlong text first, then compares each character with ASCII ranges
 * directly, so the locale plays no part.
 */
#include "bootstrapper/state/session_text.h"

namespace Bootstrapper {

bool IsSessionText(const std::string& text) {
    if (text.empty() || text.size() > kMaxSessionTextLength) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace Bootstrapper
