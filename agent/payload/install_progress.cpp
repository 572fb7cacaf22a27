#include "agent/payload/install_progress.h"

#include "agent/payload/compare_assign.h"
#include "agent/payload/json_members.h"
#include "json/typed_access.h"

namespace Agent {
namespace {

template <class T>
bool Merge(const json::Object& object, const char* key, T& field) {
    T value = field;
    if (!JsonTryGet<T>(object, key, value)) return false;
    return AssignIfChanged(field, value);
}

// Appends `key` to `wrong` when the member is there but not of kind T.
template <class T>
void CheckKind(const json::Object& object, const char* key, std::string& wrong) {
    T value{};
    if (object.FindMemberConst(key) == object.end() || JsonTryGet<T>(object, key, value)) return;
    wrong += wrong.empty() ? "" : ", ";
    wrong += key;
}

}  // namespace

bool InstallProgressReadable(const json::Object& object, std::string* unread) {
    std::string wrong;
    uint32_t state = 0;
    const bool hasState = JsonTryGet<uint32_t>(object, "state", state);
    CheckKind<uint32_t>(object, "state", wrong);
    CheckKind<uint32_t>(object, "error", wrong);
    CheckKind<double>(object, "progress", wrong);
    CheckKind<double>(object, "playable_progress", wrong);
    CheckKind<uint32_t>(object, "time_playable", wrong);
    CheckKind<uint32_t>(object, "time_complete", wrong);
    CheckKind<uint32_t>(object, "download_rate", wrong);
    CheckKind<int64_t>(object, "download_remaining", wrong);
    CheckKind<std::string>(object, "error_message", wrong);
    CheckKind<std::vector<double>>(object, "thresholds", wrong);
    CheckKind<bool>(object, "paused", wrong);
    CheckKind<bool>(object, "playable", wrong);
    CheckKind<bool>(object, "update_applied", wrong);
    CheckKind<bool>(object, "critical_update", wrong);
    CheckKind<int64_t>(object, "size", wrong);
    if (hasState && wrong.empty()) return true;
    if (unread != nullptr) {
        std::string text;
        if (object.FindMemberConst("state") == object.end()) text = "no \"state\" member";
        if (!wrong.empty()) text += (text.empty() ? "" : " and ") + std::string("members of another kind (") + wrong + ")";
        *unread = text;
    }
    return false;
}

bool UpdateInstallProgress(const json::Object& object, InstallProgressInfo& p) {
    p.previousError = p.error;
    bool changed = false;
    changed |= Merge(object, "state", p.state);
    changed |= Merge(object, "error", p.error);
    std::map<std::string, std::string> details;
    if (TryGetTextMap(object, "error_details", details)) changed |= AssignIfChanged(p.errorDetails, details);
    changed |= Merge(object, "progress", p.progress);
    changed |= Merge(object, "playable_progress", p.playableProgress);
    changed |= Merge(object, "time_playable", p.timePlayable);
    changed |= Merge(object, "time_complete", p.timeComplete);
    changed |= Merge(object, "download_rate", p.downloadRate);
    changed |= Merge(object, "download_remaining", p.downloadRemaining);
    changed |= Merge(object, "error_message", p.errorMessage);
    changed |= Merge(object, "thresholds", p.thresholds);
    changed |= Merge(object, "paused", p.paused);
    changed |= Merge(object, "update_applied", p.updateApplied);
    changed |= Merge(object, "critical_update", p.criticalUpdate);
    changed |= Merge(object, "size", p.size);
    changed |= Merge(object, "download_total", p.downloadTotal);
    changed |= Merge(object, "download_current", p.downloadCurrent);
    changed |= Merge(object, "update_total", p.updateTotal);
    changed |= Merge(object, "update_current", p.updateCurrent);
    return changed;
}

}  // namespace Agent
