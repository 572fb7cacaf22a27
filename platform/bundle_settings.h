// Connects the settings to a bundle's Info.plist: a key of the Info.plist
// that names a setting overrides that setting's build default.
#pragma once

#include <string>

#include "platform/plist.h"

namespace Platform {

// Installs `info` (an Info.plist dictionary) as the settings override. Only
// keys that name a setting count; string values are taken as they stand and
// integers as decimal text, other kinds are ignored.
void InstallBundleSettings(const PlistValue& info);

// Reads the main bundle's Info.plist and installs it as above. A bundle
// without an Info.plist keeps the build defaults and answers true; an
// unreadable or malformed one keeps them too and answers false with `error`.
bool InstallMainBundleSettings(std::string* error);

}  // namespace Platform
