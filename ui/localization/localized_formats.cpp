/*
 * Puts numbers into localised unit texts. A byte count is scaled to a unit, written with two
 * decimals, cut to three digits and given the language's decimal separator before it fills the
 * unit's placeholder; a time is split into parts, each followed by its unit name.
 */
#include "ui/localization/localized_formats.h"

#include "ui/localization/localization_table.h"

#include <charconv>
#include <system_error>

namespace Bootstrapper {

namespace {

std::string FixedTwo(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) return "0.00";
    return std::string(buffer, result.ptr);
}

// Keeps three significant digits of a "%.2f" text.
std::string ThreeDigits(const std::string& text) {
    size_t point = text.find('.');
    if (point == std::string::npos) return text;
    // The whole part is never shortened: "999.00" gives "999" and "1200.00" gives "1200", while
    // "12.34" goes on to the loop and gives "12.3".
    if (point >= 3) return text.substr(0, point);
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9' && ++digits == 3) return text.substr(0, i + 1);
    }
    return text;
}

std::string TimePart(uint32_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + Localize(count > 1 ? plural : singular);
}

}  // namespace

std::string FormatByteSize(uint64_t bytes, bool dashForZero) {
    static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    if (bytes == 0 && dashForZero) return "--";
    double value = 0.0;
    // Zero stays at this unit, kilobytes; other counts start again at bytes.
    size_t unit = 1;
    if (bytes != 0) {
        value = static_cast<double>(bytes);
        unit = 0;
        // 1536 is divided once to 1.536 and shown as 1.54 kilobytes. The second condition stops at
        // the last unit, however large the value.
        while (value >= 1000.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
            value /= 1000.0;
            ++unit;
        }
    }
    std::string number = ThreeDigits(FixedTwo(value));
    if (UsesDecimalComma(GetLocalizationLocaleCode())) {
        // Has to follow ThreeDigits, which looks for the point.
        for (char& c : number) {
            if (c == '.') c = ',';
        }
    }
    return FillPlaceholders(Localize(kUnits[unit]), {number});
}

std::string FormatTimeLeft(uint32_t seconds) {
    uint32_t days = seconds / 86400;
    uint32_t hours = seconds % 86400 / 3600;
    uint32_t minutes = seconds % 3600 / 60;
    uint32_t rest = seconds % 60;
    std::string text;
    if (days != 0) text += TimePart(days, "Day", "Days");
    // A larger part forces the hours and minutes to appear even when zero, but seconds show only
    // when non-zero: 86405 gives 1 day, 0 hours, 0 minutes and 5 seconds, and 0 gives an empty
    // text.
    if (hours != 0 || days != 0) text += TimePart(hours, "Hour", "Hours");
    if (hours != 0 || minutes != 0 || days != 0) text += TimePart(minutes, "Minute", "Minutes");
    if (rest != 0) text += std::to_string(rest) + " " + Localize("Seconds");
    return text;
}

}  // namespace Bootstrapper
