/*
 * Keeps the localised texts in one sorted map per language and answers lookups from the map of the
 * selected one. Construction selects a language from the system locale and unpacks the packed
 * entries into the maps; after that only the selected index and its code value change, and they
 * change together. The lookup and selection functions outside the class forward to the single
 * table. A formatted lookup takes the localised text, fills its placeholders and then cuts the
 * result to its size limit.
 */
#include "ui/localization/localization_table.h"

#include "bootstrapper/locale/system_locale.h"
#include "core/string/string_compare.h"
#include "core/using/using.h"
#include "ui/localization/localization_texts.h"


namespace Bootstrapper {

namespace {

// The order must match the texts of a packed entry, since one index serves this list, those texts
// and m_maps: index 1 is deDE in all three.
const char* const kLanguages[kLanguageCount] = {"enUS", "deDE", "esES", "esMX", "frFR", "itIT",
                                                "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};

constexpr const char* kGlobalUse = "Valdrex::Using::GlobalUse";

// Up to three accepted names for one language; unused slots are null and Select skips them.
struct SelectionRow {
    const char* names[3];
    const char* language;
};

// Tested in order; the first row with a matching name wins.
const SelectionRow kSelection[] = {
    {{"English", "enUS", "en_US"}, "enUS"}, {{"Korean", "koKR", "ko_KR"}, "koKR"},
    {{"French", "frFR", "fr_FR"}, "frFR"},  {{"German", "deDE", "de_DE"}, "deDE"},
    {{"Spanish", "esES", "es_ES"}, "esES"}, {{"zh_TW", "zhTW", "enTW"}, "zhTW"},
    {{"zh_CN", "zhCN", "enCN"}, "zhCN"},    {{"es_MX", "esMX", nullptr}, "esMX"},
    {{"ru_RU", "ruRU", nullptr}, "ruRU"},   {{"it_IT", "itIT", nullptr}, "itIT"},
    {{"pl_PL", "plPL", nullptr}, "plPL"},   {{"pt_BR", "ptBR", "ptPT"}, "ptBR"},
};

int IndexOfCode(uint32_t code) {
    for (int i = 0; i < kLanguageCount; ++i) {
        if (LocaleCodeValue(kLanguages[i]) == code) return i;
    }
    return -1;
}

// Built before main: the system language is selected once here.
const bool kBuiltAtStart = (GetLocalizationTable(), true);

}  // namespace

const char* const* LocalizationLanguages() { return kLanguages; }

// m_selected starts at 0, which is enUS, so index and code already agree when the system locale is
// not among the twelve and SelectCode changes nothing.
LocalizationTable::LocalizationTable() : m_selectedCode(LocaleCodeValue("enUS")) {
    Valdrex::Using::Acquire(kGlobalUse);
    SelectCode(GetSystemLocale());
    // The entry with the null key ends the loop. Should a key occur twice, its later texts replace
    // the earlier ones.
    for (const PackedLocalization* entry = kPackedLocalizations; entry->key != nullptr; ++entry) {
        for (int i = 0; i < kLanguageCount; ++i) m_maps[i][entry->key] = entry->texts[i];
    }
}

LocalizationTable::~LocalizationTable() { Valdrex::Using::Release(kGlobalUse); }

std::string LocalizationTable::Localize(const std::string& key) const {
    auto found = m_maps[m_selected].find(key);
    if (found == m_maps[m_selected].end()) return "{" + key + "}";
    return found->second;
}

const std::string* LocalizationTable::Find(int index, const std::string& key) const {
    if (index < 0 || index >= kLanguageCount) return nullptr;
    auto found = m_maps[index].find(key);
    // The pointer leads into the map, whose entries stay put after construction, so it is valid as
    // long as the table lives.
    return found == m_maps[index].end() ? nullptr : &found->second;
}

std::vector<std::string> LocalizationTable::Keys(int index) const {
    std::vector<std::string> keys;
    if (index < 0 || index >= kLanguageCount) return keys;
    for (const auto& entry : m_maps[index]) keys.push_back(entry.first);
    return keys;
}

void LocalizationTable::SelectCode(uint32_t code) {
    int index = IndexOfCode(code);
    // Returns before either field is written, so index and code cannot drift apart.
    if (index < 0) return;
    m_selected = index;
    m_selectedCode = code;
}

void LocalizationTable::Select(const char* nameOrCode) {
    // Without this reset, an unknown name would keep the previously selected language instead of
    // English.
    SelectCode(LocaleCodeValue("enUS"));
    if (nameOrCode == nullptr) return;
    for (const SelectionRow& row : kSelection) {
        for (const char* name : row.names) {
            if (name != nullptr && Valdrex::String::EqualsNoCaseNullSafe(name, nameOrCode)) {
                SelectCode(LocaleCodeValue(row.language));
                return;
            }
        }
    }
}

const char* LocalizationTable::SelectedLocale() const {
    int index = IndexOfCode(m_selectedCode);
    return index < 0 ? "enUS" : kLanguages[index];
}

LocalizationTable& GetLocalizationTable() {
    // Never destroyed before the last static user: held in a function-local
    // static, built on first use (at the latest by the initialiser above).
    static LocalizationTable table;
    return table;
}

std::string Localize(const std::string& key) { return GetLocalizationTable().Localize(key); }

void SetLocalizationLocale(const char* nameOrCode) { GetLocalizationTable().Select(nameOrCode); }

const char* GetLocalizationLocale() { return GetLocalizationTable().SelectedLocale(); }

uint32_t GetLocalizationLocaleCode() { return GetLocalizationTable().SelectedCode(); }

bool UsesDecimalComma(uint32_t localeCode) {
    for (const char* code : {"deDE", "esES", "frFR", "itIT", "plPL", "ruRU"}) {
        if (LocaleCodeValue(code) == localeCode) return true;
    }
    return false;
}

// Works in one pass and appends arguments without scanning them again, so a "%s" inside an
// argument stays literal. "%d%% of %s" with the single argument "42" gives "42% of ", the missing
// second argument counting as empty.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& arguments) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" at the very end has no following character to read, so it falls through and is
        // copied.
        if (text[i] == '%' && i + 1 < text.size()) {
            char kind = text[i + 1];
            if (kind == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (kind == 's' || kind == 'd') {
                if (next < arguments.size()) out += arguments[next];
                ++next;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string LocalizeFormatted(const std::string& key, const std::vector<std::string>& arguments) {
    constexpr size_t kCapacity = 1024;  // terminator included
    std::string text = FillPlaceholders(Localize(key), arguments);
    if (text.size() < kCapacity) return text;
    // The byte at 1023 is the first one to go. If it continues a character, the loop steps back to
    // that character's first byte, which is dropped too: a three-byte character at 1021 to 1023
    // leaves 1021 bytes.
    size_t end = kCapacity - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    text.resize(end);
    return text;
}

std::vector<std::string> PlaceholdersOf(const std::string& text) {
    std::vector<std::string> found;
    // Written as i + 1 < size() so that an empty text does not wrap around, as size() - 1 would.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        char kind = text[i + 1];
        if (kind == '%' || kind == 's' || kind == 'd') {
            found.push_back(std::string("%") + kind);
            // Steps over the second character, so "%%s" counts as "%%" followed by a plain "s",
            // just as FillPlaceholders reads it.
            ++i;
        } else {
            found.push_back("%");
        }
    }
    return found;
}

}  // namespace Bootstrapper
