// The built-in localisation table: every text the user interface shows, by
// key, in twelve languages, and the one selected language that every lookup
// reads. The table is filled once before main and never changes; only the
// selection does (at start-up from the system language, then once from the
// run's locale before the worker thread starts), so lookups take no lock.
//
// Texts are plain UTF-8. Some carry "%s" or "%d" placeholders; they are
// filled by FillPlaceholders, never handed to printf.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace Bootstrapper {

// The twelve languages in the order of the packed texts.
constexpr int kLanguageCount = 12;
const char* const* LocalizationLanguages();

class LocalizationTable {
public:
    LocalizationTable();
    ~LocalizationTable();
    LocalizationTable(const LocalizationTable&) = delete;
    LocalizationTable& operator=(const LocalizationTable&) = delete;

    // The text of `key` in the selected language, or "{key}" when the
    // selected language has none (no fall-back to English).
    std::string Localize(const std::string& key) const;
    // The text of `key` in language `index` (0..11), or null.
    const std::string* Find(int index, const std::string& key) const;
    // Every key of language `index`, ordered.
    std::vector<std::string> Keys(int index) const;

    // Selects a language by name or code (see SetLocalizationLocale).
    void Select(const char* nameOrCode);
    // Selects the language with this code value when it is one of the
    // twelve; leaves the selection alone otherwise.
    void SelectCode(uint32_t code);
    uint32_t SelectedCode() const { return m_selectedCode; }
    const char* SelectedLocale() const;

private:
    std::map<std::string, std::string> m_maps[kLanguageCount];
    int m_selected = 0;
    uint32_t m_selectedCode;
};

// The process-wide table.
LocalizationTable& GetLocalizationTable();

// The text of `key` in the selected language; "{key}" when it is missing.
std::string Localize(const std::string& key);

// Selects the language: first English, then the first row that matches,
// ignoring case ("English", "enUS", "en_US"; "Korean", "koKR", "ko_KR";
// ... "pt_BR", "ptBR", "ptPT"). Null or an unknown name keeps English.
void SetLocalizationLocale(const char* nameOrCode);

// The selected language's code ("enUS" for anything not among the twelve),
// and its value with the first letter in the high byte.
const char* GetLocalizationLocale();
uint32_t GetLocalizationLocaleCode();

// Whether the language writes decimals with a comma.
bool UsesDecimalComma(uint32_t localeCode);

// Fills the placeholders of a localised text in order: each "%s" or "%d"
// takes the next argument (an empty text when they run out), "%%" gives
// "%", and any other "%" stays as it is.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& arguments);

// The localised text of `key` as a format filled with `arguments` (as
// FillPlaceholders does), cut to 1023 bytes at a character boundary.
std::string LocalizeFormatted(const std::string& key, const std::vector<std::string>& arguments);

// The printf-style lookup: LocalizeFormat("Installing_App", 42) gives
// "Installing Halcyra... (42%)". Texts and integers only; the text is never
// handed to printf, so a translation cannot make the arguments misread.
template <typename... Args>
std::string LocalizeFormat(const std::string& key, const Args&... arguments) {
    auto text = [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
            return std::to_string(value);
        } else {
            static_assert(std::is_convertible_v<T, std::string>, "LocalizeFormat takes texts and integers");
            return std::string(value);
        }
    };
    return LocalizeFormatted(key, {text(arguments)...});
}

// The placeholders of a text in order ("%s", "%d", "%%"), for the check
// that every translation keeps those of the English text.
std::vector<std::string> PlaceholdersOf(const std::string& text);

}  // namespace Bootstrapper
