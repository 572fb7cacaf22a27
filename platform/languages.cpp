/*
 * Settles the effective locale first and reads LANGUAGE after it, since a locale that names no
 * language ends the search with an empty list. The environment comes in through a callback, so the
 * rule can run on other variables than the process's own.
 */
#include "platform/languages.h"

#include <cstdlib>

namespace Platform {

namespace {

bool NamesNoLanguage(const std::string& value) {
    // The prefix test catches "C.UTF-8" and its like.
    return value.empty() || value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0;
}

}  // namespace

std::vector<std::string> PreferredLanguagesIn(const LanguageEnvironment& getEnv) {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::optional<std::string> value = getEnv(name);
        if (value && !value->empty()) {
            locale = *value;
            break;
        }
    }
    std::vector<std::string> result;
    if (!locale.empty() && NamesNoLanguage(locale)) return result;
    if (const std::optional<std::string> list = getEnv("LANGUAGE")) {
        size_t start = 0;
        // With `<=` an empty LANGUAGE or a trailing colon still yields one last empty entry.
        // "de::fr" splits into "de", "" and "fr", and the empty one is dropped.
        while (start <= list->size()) {
            size_t end = list->find(':', start);
            if (end == std::string::npos) end = list->size();
            std::string entry = list->substr(start, end - start);
            if (!NamesNoLanguage(entry)) result.push_back(std::move(entry));
            start = end + 1;
        }
    }
    if (!locale.empty()) result.push_back(locale);
    return result;
}

std::vector<std::string> PreferredLanguages() {
    return PreferredLanguagesIn([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace Platform
