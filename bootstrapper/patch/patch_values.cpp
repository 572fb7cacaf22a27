/*
 * Cuts in one pass: pos is the start of the current value, moved past the spaces after each ";" or
 * to the text's end when nothing else follows, so "a; b;" gives "a", "b" and "".
 */
#include "bootstrapper/patch/patch_values.h"

namespace Bootstrapper {

PatchValues SplitPatchValues(const std::string& text) {
    PatchValues values;
    size_t pos = text.find_first_not_of(' ');
    if (pos == std::string::npos) pos = text.size();
    for (;;) {
        const size_t semicolon = text.find(';', pos);
        if (semicolon == std::string::npos) {
            values.push_back(text.substr(pos));
            return values;
        }
        values.push_back(text.substr(pos, semicolon - pos));
        pos = text.find_first_not_of(' ', semicolon + 1);
        if (pos == std::string::npos) pos = text.size();
    }
}

}  // namespace Bootstrapper
