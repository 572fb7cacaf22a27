#include "bootstrapper/patch/patch_record_store.h"

namespace Bootstrapper {

PatchValues SplitPatchValues(const std::string& text) {
    PatchValues values;
    size_t pos = text.find_first_not_of(' ');
    if (pos == std::string::npos) pos = text.size();
    for (;;) {
        const size_t semicolon = text.find(';', pos);
        if (semicolon == std::string::npos) {
            values.push_back(text.substr(pos));
            return values;
        }
        values.push_back(text.substr(pos, semicolon - pos));
        pos = text.find_first_not_of(' ', semicolon + 1);
        if (pos == std::string::npos) pos = text.size();
    }
}

bool PatchRecordStore::Post(const std::vector<VersionRecord>& questions, const std::string& url,
                            const PatchQueryHooks& hooks) {
    answers_.clear();
    PatchAnswers replies;
    const bool ok = PostVersionQuery(&status_, url, questions, &replies, hooks);
    if (ok) {
        for (const auto& [record, text] : replies) answers_[record] = SplitPatchValues(text);
    }
    return ok;
}

const PatchValues* PatchRecordStore::Find(const FourCC& program, const FourCC& component,
                                          const std::string& version) const {
    const auto it = answers_.find(VersionRecord(program, component, "", version));
    return it == answers_.end() ? nullptr : &it->second;
}

bool PatchRecordStore::GetStrings(const FourCC& program, const FourCC& component, const std::string& version,
                                  PatchValues* out) const {
    const PatchValues* found = Find(program, component, version);
    if (found == nullptr) return false;
    if (out != nullptr) *out = *found;
    return true;
}

}  // namespace Bootstrapper
