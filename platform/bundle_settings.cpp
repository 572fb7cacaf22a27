/*
 * Copies the Info.plist entries that name a known setting into a lookup table and installs a
 * function over that table as the settings override. InstallMainBundleSettings locates and reads
 * the file first and passes it on only after a good read, so a failure leaves the override as it
 * was.
 */
#include "platform/bundle_settings.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "platform/bundle.h"
#include "platform/settings.h"

namespace Platform {

void InstallBundleSettings(const PlistValue& info) {
    auto values = std::make_shared<std::map<std::string, std::string>>();
    for (const PlistValue::Entry& e : info.Entries()) {
        if (!GetBuildDefault(e.first)) continue;
        // The signed reading is tried before the unsigned one, so AsUnsigned matters only for
        // integers that AsInteger turns down.
        if (const std::string* text = e.second.AsString()) {
            (*values)[e.first] = *text;
        } else if (std::optional<int64_t> n = e.second.AsInteger()) {
            (*values)[e.first] = std::to_string(*n);
        } else if (std::optional<uint64_t> u = e.second.AsUnsigned()) {
            (*values)[e.first] = std::to_string(*u);
        }
    }
    // The lambda holds the shared_ptr by value, which keeps the table alive after this function
    // returns.
    SetSettingOverride([values](const std::string& name) -> std::optional<std::string> {
        auto it = values->find(name);
        if (it == values->end()) return std::nullopt;
        return it->second;
    });
}

bool InstallMainBundleSettings(std::string* error) {
    const std::string bundle = MainBundlePath();
    if (bundle.empty()) {
        if (error != nullptr) *error = "the program's path cannot be read";
        return false;
    }
    const std::string path = BundleInfoPlistPath(bundle);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return true;  // no Info.plist: build defaults
    PlistValue info;
    if (!ReadBundleInfo(bundle, &info, error)) return false;
    InstallBundleSettings(info);
    return true;
}

}  // namespace Platform
