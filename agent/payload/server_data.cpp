#include "agent/payload/server_data.h"

#include "agent/payload/compare_assign.h"
#include "json/typed_access.h"

namespace Agent {
namespace {

// Reads every key into `scratch` and merges the present ones into `data`.
template <class T>
bool Merge(const json::Object& object, const char* key, T& field) {
    T value = field;
    if (!JsonTryGet<T>(object, key, value)) return false;
    return AssignIfChanged(field, value);
}

}  // namespace

int32_t UpdateMethodFromText(const std::string& text) {
    if (text == "patch on demand") return UPDATE_METHOD_PATCH_ON_DEMAND;
    if (text == "client update") return UPDATE_METHOD_CLIENT_UPDATE;
    return UPDATE_METHOD_UNKNOWN;
}

bool ServerData::SameAs(const ServerData& o) const {
    return installed == o.installed && playable == o.playable && downloadComplete == o.downloadComplete &&
           patchApplicationComplete == o.patchApplicationComplete &&
           backgroundDownloadComplete == o.backgroundDownloadComplete &&
           backgroundDownloadAvailable == o.backgroundDownloadAvailable && needsRebase == o.needsRebase &&
           updateMethod == o.updateMethod && updateProgress == o.updateProgress && installDir == o.installDir &&
           localVersion == o.localVersion && currentVersion == o.currentVersion &&
           supportsMultibox == o.supportsMultibox && selectedLocale == o.selectedLocale &&
           displayLocales == o.displayLocales && installedLocales == o.installedLocales && lastPlayed == o.lastPlayed;
}

bool UpdateServerData(const json::Object& object, ServerData& data) {
    bool changed = false;
    changed |= Merge(object, "playable", data.playable);
    changed |= Merge(object, "download_complete", data.downloadComplete);
    changed |= Merge(object, "patch_application_complete", data.patchApplicationComplete);
    changed |= Merge(object, "background_download_complete", data.backgroundDownloadComplete);
    changed |= Merge(object, "background_download_available", data.backgroundDownloadAvailable);
    changed |= Merge(object, "needs_rebase", data.needsRebase);
    std::string method;
    if (JsonTryGet<std::string>(object, "update_method", method))
        changed |= AssignIfChanged(data.updateMethod, UpdateMethodFromText(method));
    changed |= Merge(object, "update_progress", data.updateProgress);
    changed |= Merge(object, "install_dir", data.installDir);
    changed |= Merge(object, "local_version", data.localVersion);
    changed |= Merge(object, "current_version", data.currentVersion);
    changed |= Merge(object, "supports_multibox", data.supportsMultibox);
    changed |= Merge(object, "selected_locale", data.selectedLocale);
    changed |= Merge(object, "display_locales", data.displayLocales);
    changed |= Merge(object, "installed_locales", data.installedLocales);
    changed |= Merge(object, "last_played", data.lastPlayed);
    return changed;
}

bool ReadServerData(const json::Object& object, ServerData& data) {
    UpdateServerData(object, data);
    return true;
}

}  // namespace Agent
