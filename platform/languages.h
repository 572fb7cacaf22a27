// The user's preferred languages as the locale environment gives them, most
// wanted first: the entries of LANGUAGE, then the first set of LC_ALL,
// LC_MESSAGES and LANG. Texts stand as written ("pt_BR.UTF-8", "de").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

std::vector<std::string> PreferredLanguages();

// The rule behind PreferredLanguages, over `getEnv`. "C" and "POSIX" name
// no language; LANGUAGE is ignored when the locale itself is "C" or
// "POSIX", as gettext does.
using LanguageEnvironment = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> PreferredLanguagesIn(const LanguageEnvironment& getEnv);

}  // namespace Platform
