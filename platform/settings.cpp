/*
 * Looks a setting up first in a replaceable override function and then in the table of build
 * defaults, with one mutex guarding the override.
 */
#include "platform/settings.h"

#include <build_settings.h>

#include <cstring>
#include <mutex>

namespace Platform {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

SettingOverride& OverrideSource() {
    static SettingOverride* source = new SettingOverride;
    return *source;
}

}  // namespace

std::optional<std::string> GetBuildDefault(const std::string& name) {
    for (const BuildSettings::Entry* e = BuildSettings::kDefaults; e->name != nullptr; ++e) {
        if (name == e->name) return std::string(e->value);
    }
    return std::nullopt;
}

std::string GetSetting(const std::string& name) {
    // Copied under the lock but called after it is released, so an override may itself call
    // GetSetting without deadlock. An override that answers with an empty string still wins over
    // the default.
    SettingOverride source;
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        source = OverrideSource();
    }
    if (source) {
        if (std::optional<std::string> v = source(name)) return *v;
    }
    return GetBuildDefault(name).value_or(std::string());
}

void SetSettingOverride(SettingOverride source) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    OverrideSource() = std::move(source);
}

}  // namespace Platform
