/*
 * Builds the JSON answer to the install form. WriteFormAnswer leaves out empty texts and false
 * flags, but writes the tome member even when its value is empty.
 */
#include "agent/payload/local_request_info.h"

#include "agent/payload/install_form.h"
#include "json/typed_access.h"
#include "json/writer.h"

namespace Agent {

void LocalRequestInfo::FromInstallForm(const InstallForm& form) {
    eulaAccepted = form.eulaInfo.accepted;
    authenticationKey = form.authenticationKeyInfo.key;
    languages = form.languageInfo.languages;
    // front() on an empty vector is undefined, hence the test.
    primaryLanguage = languages.empty() ? std::string() : languages.front();
    gameDir = form.gameDirInfo.gameDir;
    expansionLevel = 0;
}

void WriteFormAnswer(const LocalRequestInfo& a, std::string& text) {
    json::Object object;
    auto text_ = [&object](const char* key, const std::string& value) {
        if (!value.empty()) JsonSet<std::string>(object, key, value);
    };
    text_("game_dir", a.gameDir);
    if (a.eulaAccepted) JsonSet<bool>(object, "eula", true);
    // Without a primary language no list is sent, even if `languages` has entries. Otherwise the
    // primary goes first and is skipped in the loop: "deDE" with {"enUS","deDE"} gives deDE, enUS.
    if (!a.primaryLanguage.empty()) {
        json::Array languages;
        languages.InsertAt(languages.end(), json::String(a.primaryLanguage));
        for (const std::string& language : a.languages)
            if (language != a.primaryLanguage) languages.InsertAt(languages.end(), json::String(language));
        object.Insert("language", languages);
    }
    text_("selected_locale_audio", a.selectedLocaleAudio);
    text_("selected_locale", a.selectedLocale);
    text_("shortcut", a.shortcut);
    text_("authentication_key", a.authenticationKey);
    if (a.finalized) JsonSet<bool>(object, "finalized", true);
    // Kinds other than INSTALL_TYPE_DISK go out as a torrent.
    JsonSet<std::string>(object, a.tomeKind == INSTALL_TYPE_DISK ? "tome_path" : "tome_torrent", a.tomeValue);
    text.clear();
    json::Writer::Write(object, text);
}

}  // namespace Agent
