/*
 * Fills placeholders by searching the text for an opening brace plus key and then deciding by the
 * character that follows. SubstitutePlaceholders repeats this for each detail, changing the same
 * string.
 */
#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {

void ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value) {
    static const char* const kSuffixes[] = {":bytes}", ":bps}"};
    const std::string needle = "{" + key;
    const size_t n = needle.size();
    size_t p = text.find(needle);
    while (p != std::string::npos) {
        // The text ends right after the key, so no closing brace can follow.
        if (p + n >= text.size()) break;
        // Default for a match that is left alone: the search goes on behind it, so the loop always
        // advances. With key "size" and value "5", "{size:bytes} of {sizes}" becomes "5 of
        // {sizes}".
        size_t next = p + n;
        const char c = text[p + n];
        if (c == '}') {
            text.replace(p, n + 1, value);
            next = p + value.size();
        } else if (c == ':') {
            for (const char* suffix : kSuffixes) {
                const std::string s(suffix);
                if (text.compare(p + n, s.size(), s) == 0) {
                    text.replace(p, n + s.size(), value);
                    next = p + value.size();
                    break;
                }
            }
        }
        p = text.find(needle, next);
    }
}

bool SubstitutePlaceholders(std::string& text, const ErrorDetails& details) {
    for (const auto& kv : details) ReplacePlaceholder(text, kv.first, kv.second);
    return true;
}

}  // namespace Bootstrapper
