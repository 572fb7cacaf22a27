/*
 * Runs a version query and keeps its split answers in a map keyed by version record, which serves
 * the lookups until the next query.
 */
#include "bootstrapper/patch/patch_record_store.h"

namespace Bootstrapper {

bool PatchRecordStore::Post(const std::vector<VersionRecord>& questions, const std::string& url,
                            const PatchQueryHooks& hooks) {
    // Emptied before the query, so a failed one leaves no old answers behind; the status is still
    // updated.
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
    // The pointer leads into the map, so the next Post invalidates it.
    return it == answers_.end() ? nullptr : &it->second;
}

bool PatchRecordStore::GetStrings(const FourCC& program, const FourCC& component, const std::string& version,
                                  PatchValues* out) const {
    const PatchValues* found = Find(program, component, version);
    if (found == nullptr) return false;
    // With a null out the call only tests for presence; when nothing is found, out stays
    // untouched.
    if (out != nullptr) *out = *found;
    return true;
}

}  // namespace Bootstrapper
