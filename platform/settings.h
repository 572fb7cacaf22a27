// Program settings: hosts, ports, accounts, platform commands and folders.
// Each has a build default (cmake/Settings.cmake); the bundle's Info.plist
// may override it under the same key once the bundle reader is installed.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Platform {

// The value of setting `name`: the override when one is installed and
// answers, else the build default; empty when the name is unknown.
std::string GetSetting(const std::string& name);

// The build default alone; nullopt when the name is unknown.
std::optional<std::string> GetBuildDefault(const std::string& name);

// Installs the source of overrides (the bundle's Info.plist reader, or a
// test's table). Passing an empty function removes it.
using SettingOverride = std::function<std::optional<std::string>(const std::string& name)>;
void SetSettingOverride(SettingOverride source);

}  // namespace Platform
