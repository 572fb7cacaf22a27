/*
 * Turns the user's language list into one locale code value. ParseTag splits each entry and Match
 * turns the parts into an offered localisation; the first entry that yields one decides. That name
 * is then looked up as a four-letter code and packed into 32 bits. A list without a match still
 * ends as "enUS", because the empty result falls through the map.
 */
#include "bootstrapper/locale/system_locale.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <utility>

#include "platform/languages.h"

namespace Bootstrapper {

namespace {

struct LanguageTag {
    std::string language;  // lower case
    std::string script;    // "hans", "hant" or empty
    std::string region;    // upper case, or a number such as "419"
};

// "pt_BR.UTF-8@euro", "zh-Hant-TW", "es-419" -> its parts.
LanguageTag ParseTag(const std::string& text) {
    // Encoding and modifier go first, so "pt_BR.UTF-8@euro" leaves "pt_BR"; without either mark
    // the search gives npos and substr keeps the whole text.
    std::string core = text.substr(0, text.find_first_of(".@"));
    for (char& c : core) {
        if (c == '_') c = '-';
    }
    LanguageTag tag;
    size_t start = 0;
    int index = 0;
    // The last part ends at core.size() and moves start one past it, which ends the loop. An empty
    // text still runs once and gives an empty language, for which Match finds nothing.
    while (start <= core.size()) {
        size_t end = core.find('-', start);
        if (end == std::string::npos) end = core.size();
        const std::string part = core.substr(start, end - start);
        if (index == 0) {
            tag.language = boost::algorithm::to_lower_copy(part);
        } else if (part.size() == 4 && tag.script.empty() && tag.region.empty()) {
            tag.script = boost::algorithm::to_lower_copy(part);
        } else if (tag.region.empty() && (part.size() == 2 || part.size() == 3)) {
            // The first part of two or three characters after the language is the region; later
            // ones and longer parts such as variants are dropped.
            tag.region = boost::algorithm::to_upper_copy(part);
        }
        ++index;
        start = end + 1;
    }
    return tag;
}

bool IsLatinAmericanSpanish(const std::string& region) {
    static const char* const kRegions[] = {"419", "MX", "AR", "BO", "CL", "CO", "CR", "CU", "DO", "EC",
                                           "GT",  "HN", "NI", "PA", "PE", "PR", "PY", "SV", "US", "UY",
                                           "VE"};
    for (const char* r : kRegions) {
        if (region == r) return true;
    }
    return false;
}

// The offered localisation for one preferred language; empty when none.
std::string Match(const LanguageTag& tag) {
    const std::string& language = tag.language;
    if (language == "es") return IsLatinAmericanSpanish(tag.region) ? "es-419" : "es-ES";
    if (language == "zh") {
        // A named script outranks the region, so "zh-Hant-CN" gives "zh-Hant"; the region decides
        // only when neither known script is given.
        if (tag.script == "hans") return "zh-Hans";
        if (tag.script == "hant") return "zh-Hant";
        if (tag.region == "CN" || tag.region == "SG") return "zh-Hans";
        if (tag.region == "TW" || tag.region == "HK" || tag.region == "MO") return "zh-Hant";
        return "zh";
    }
    // The region plays no part from here on: "pt-PT" and "pt-BR" both give "pt", which later
    // becomes "ptBR".
    for (const std::string& offered : GetOfferedLocalizations()) {
        if (offered == language) return offered;
    }
    return std::string();
}

}  // namespace

const std::vector<std::string>& GetOfferedLocalizations() {
    static const std::vector<std::string> kOffered = {"cs", "de", "en",     "fr", "it",      "ja",
                                                      "ko", "pl", "ru",     "tr", "es-ES",   "es-419",
                                                      "pt", "zh-Hans", "zh-Hant", "zh", "be"};
    return kOffered;
}

std::string PreferredLocalization(const std::vector<std::string>& preferredLanguages) {
    for (const std::string& preferred : preferredLanguages) {
        std::string match = Match(ParseTag(preferred));
        if (!match.empty()) return match;
    }
    return std::string();
}

std::string LocaleForLocalization(const std::string& localization) {
    static const std::pair<const char*, const char*> kMap[] = {
        {"cs", "csCZ"},      {"de", "deDE"},      {"en", "enUS"},    {"fr", "frFR"},
        {"ko", "koKR"},      {"it", "itIT"},      {"ja", "jaJP"},    {"pl", "plPL"},
        {"ru", "ruRU"},      {"be", "ruRU"},      {"tr", "trTR"},    {"es-ES", "esES"},
        {"es-419", "esMX"},  {"pt", "ptBR"},      {"zh-Hans", "zhCN"}, {"zh-Hant", "zhTW"},
        {"zh", "zhTW"},
    };
    for (const auto& [name, locale] : kMap) {
        if (localization == name) return locale;
    }
    return "enUS";
}

uint32_t LocaleCodeValue(const std::string& code) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Missing letters count as zero and letters past the fourth are ignored, so "en" gives
        // 0x656E0000.
        const unsigned char c = i < code.size() ? static_cast<unsigned char>(code[i]) : 0;
        value = (value << 8) | c;
    }
    return value;
}

uint32_t GetSystemLocale() {
    return LocaleCodeValue(LocaleForLocalization(PreferredLocalization(Platform::PreferredLanguages())));
}

}  // namespace Bootstrapper
