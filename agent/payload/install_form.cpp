/*
 * Turns the agent's JSON form into an InstallForm, one nested object at a time. ReadInstallForm
 * passes each section through ReadRecord, which clears the section's record, looks up the member
 * and hands it to a lambda that copies the keys. An absent section is accepted and leaves a
 * default record, while an unusable one ends the read. Records are filled in place, so after a
 * failure the sections not yet reached still hold whatever the caller's form had before.
 */
#include "agent/payload/install_form.h"

#include "agent/payload/json_members.h"
#include "json/typed_access.h"

namespace Agent {
namespace {

enum class Step { Absent, Read, Failed };

// Resets the record; reads it when the member is an object.
template <class Record, class Reader>
Step ReadRecord(const json::Object& object, const char* key, Record& record, Reader read) {
    // Cleared before the lookup, so a form reused for a second reply does not keep a section that
    // the new reply omits.
    record = Record();
    auto it = object.FindMemberConst(key);
    if (it == object.end()) return Step::Absent;
    const json::Object* member = AsObject(it->element);
    // A section sent as a text or a number is a failure, not an absence.
    if (member == nullptr) return Step::Failed;
    return read(*member, record) ? Step::Read : Step::Failed;
}

}  // namespace

bool InstallForm::HasError() const {
    // A game folder warning does not count as an error here.
    return gameDirInfo.error != 0 || authenticationKeyInfo.error != 0 || tomeInfo.error != 0 ||
           languageInfo.error != 0 || eulaInfo.error != 0;
}

bool ReadInstallForm(const json::Object& object, InstallForm& form) {
    if (ReadRecord(object, "eula", form.eulaInfo, [](const json::Object& o, InstallForm::EulaInfo& r) {
            // The results are ignored, so a missing key does not fail this section.
            JsonTryGet<std::string>(o, "url", r.url);
            JsonTryGet<bool>(o, "eula", r.accepted);
            JsonTryGet<uint32_t>(o, "error", r.error);
            return true;
        }) == Step::Failed)
        return false;
    if (ReadRecord(object, "tome_path", form.tomeInfo, [](const json::Object& o, InstallForm::TomeInfo& r) {
            JsonTryGet<std::string>(o, "tome_path", r.tomePath);
            JsonTryGet<std::string>(o, "tome_dir", r.tomeDir);
            JsonTryGet<std::string>(o, "tome_torrent", r.tomeTorrent);
            JsonTryGet<uint32_t>(o, "error", r.error);
            return true;
        }) == Step::Failed)
        return false;
    if (ReadRecord(object, "game_dir", form.gameDirInfo, [](const json::Object& o, InstallForm::GameDirInfo& r) {
            JsonTryGet<uint32_t>(o, "error", r.error);
            JsonTryGet<uint32_t>(o, "warning", r.warning);
            JsonTryGet<std::string>(o, "default", r.defaultDir);
            JsonTryGet<std::string>(o, "dirname", r.dirName);
            // Returning here leaves the error, warning and folder names already stored, with the
            // two later keys at their defaults.
            if (!JsonTryGet<int64_t>(o, "required_space", r.requiredSpace)) return false;
            JsonTryGet<bool>(o, "replace_install", r.replaceInstall);
            JsonTryGet<std::string>(o, "game_dir", r.gameDir);
            return true;
        }) == Step::Failed)
        return false;
    if (ReadRecord(object, "language", form.languageInfo, [](const json::Object& o, InstallForm::LanguageInfo& r) {
            JsonTryGet<std::vector<std::string>>(o, "default", r.defaults);
            if (!JsonTryGet<std::vector<std::string>>(o, "list", r.list)) return false;
            JsonTryGet<std::vector<std::string>>(o, "language", r.languages);
            JsonTryGet<uint32_t>(o, "error", r.error);
            return true;
        }) == Step::Failed)
        return false;
    if (ReadRecord(object, "authentication_key", form.authenticationKeyInfo,
                   [](const json::Object& o, InstallForm::AuthenticationKeyInfo& r) {
                       JsonTryGet<std::vector<std::string>>(o, "url", r.urls);
                       JsonTryGet<std::string>(o, "authentication_key", r.key);
                       JsonTryGet<uint32_t>(o, "error", r.error);
                       return true;
                   }) == Step::Failed)
        return false;
    // Reset first, so a reply without the key reads as not final. A failed read returns earlier
    // and keeps the old flag.
    form.finalized = false;
    JsonTryGet<bool>(object, "finalized", form.finalized);
    return true;
}

bool ReadInstallFormMember(const json::Object& object, const std::string& key, InstallForm& form) {
    const json::Object* member = ObjectMember(object, key);
    return member != nullptr && ReadInstallForm(*member, form);
}

}  // namespace Agent
