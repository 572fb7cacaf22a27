/*
 * Merges the agent's view of a game into ServerData by way of one static member table. The table
 * pairs keys with fields, and ReadMembers stores the values that differ, so the same record can
 * take partial answers from several kinds of poll. The update method needs a reader of its own,
 * since the answer gives a text and the field holds a number.
 */
#include "agent/payload/server_data.h"

#include "json/typed_access.h"

namespace Agent {
namespace {

// "update_method" is a text that names the method.
bool ReadUpdateMethod(const json::Object& object, const char* name, int32_t& method) {
    std::string text;
    if (!JsonTryGet<std::string>(object, name, text)) return false;
    // An unfamiliar text still counts as read and stores UPDATE_METHOD_UNKNOWN; only a missing
    // member or one that is no text fails and keeps the old method.
    method = UpdateMethodFromText(text);
    return true;
}

}  // namespace

// The match is exact, so a difference in case or spacing gives UPDATE_METHOD_UNKNOWN.
int32_t UpdateMethodFromText(const std::string& text) {
    if (text == "patch on demand") return UPDATE_METHOD_PATCH_ON_DEMAND;
    if (text == "client update") return UPDATE_METHOD_CLIENT_UPDATE;
    return UPDATE_METHOD_UNKNOWN;
}

// The progress is compared exactly, so the smallest change makes two records differ.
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

// `installed` and `received` have no row, so merging an answer cannot change them. As no row is
// required, a check against this table can only object to a member of the wrong kind.
const MemberTable<ServerData>& ServerDataMembers() {
    static const MemberTable<ServerData> table = {
        Member<&ServerData::playable>("playable"),
        Member<&ServerData::downloadComplete>("download_complete"),
        Member<&ServerData::patchApplicationComplete>("patch_application_complete"),
        Member<&ServerData::backgroundDownloadComplete>("background_download_complete"),
        Member<&ServerData::backgroundDownloadAvailable>("background_download_available"),
        Member<&ServerData::needsRebase>("needs_rebase"),
        Member<&ServerData::updateMethod, &ReadUpdateMethod>("update_method"),
        Member<&ServerData::updateProgress>("update_progress"),
        Member<&ServerData::installDir>("install_dir"),
        Member<&ServerData::localVersion>("local_version"),
        Member<&ServerData::currentVersion>("current_version"),
        Member<&ServerData::supportsMultibox>("supports_multibox"),
        Member<&ServerData::selectedLocale>("selected_locale"),
        Member<&ServerData::displayLocales>("display_locales"),
        Member<&ServerData::installedLocales>("installed_locales"),
        Member<&ServerData::lastPlayed>("last_played"),
    };
    return table;
}

bool UpdateServerData(const json::Object& object, ServerData& data) {
    return ReadMembers(ServerDataMembers(), object, data);
}

bool ReadServerData(const json::Object& object, ServerData& data) {
    // The changed flag is dropped here; callers that need it use UpdateServerData.
    UpdateServerData(object, data);
    return true;
}

}  // namespace Agent
