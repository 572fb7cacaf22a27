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

}  // namespace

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
