// The system language as a four-letter locale code ("enUS"), held as a
// four-character code value: the letters read big-endian into 32 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper {

// The localisations the program offers, in the order they are matched.
const std::vector<std::string>& GetOfferedLocalizations();

// The offered localisation that best serves the preferred languages (most
// wanted first; POSIX "pt_BR.UTF-8" or tag "zh-Hant" forms); empty when none does.
std::string PreferredLocalization(const std::vector<std::string>& preferredLanguages);

// The locale of an offered localisation ("be" gives "ruRU"); "enUS" for
// any other text.
std::string LocaleForLocalization(const std::string& localization);

// "enUS" as 0x656E5553.
uint32_t LocaleCodeValue(const std::string& code);

// The user's preferred system language as a locale code value.
uint32_t GetSystemLocale();

}  // namespace Bootstrapper
