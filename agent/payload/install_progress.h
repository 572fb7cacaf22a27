// Agent::InstallProgressInfo: the progress of an install, update or
// background download, read from the agent's polls with change tracking.
// `previousError` keeps the error of the poll before, so that a changed
// error can be reported and a cleared one announced.
#pragma once

#include "agent/payload/member_table.h"
#include "core/lock/ref_counted.h"
#include "json/elements.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Agent {

enum ProgressState : uint32_t {
    PROGRESS_FINISHED_BY_CLIENT = 1000,
    PROGRESS_RUNNING = 1001,
    PROGRESS_UPDATE_STAGE = 1002,
    PROGRESS_REFRESH_DATA = 1003,
    PROGRESS_COMPLETE = 1004,
    PROGRESS_RUNNING_TOO = 1005,
    PROGRESS_BACKGROUND_COMPLETE = 1009,
    PROGRESS_BACKGROUND_DONE = 1100,
    PROGRESS_COMPLETE_TOO = 1200,
};

struct InstallProgressInfo : Valdrex::Lock::RefCounted {
    uint32_t state = 0;
    uint32_t error = 0;
    std::map<std::string, std::string> errorDetails;
    double progress = 0;
    double playableProgress = 0;
    uint32_t timePlayable = 0;
    uint32_t timeComplete = 0;
    uint32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    uint32_t previousError = 0;  // no key: `error` before the last read
};

// `previousError` := `error`, then every present key whose value differs is
// stored; true when any was.
bool UpdateInstallProgress(const json::Object& object, InstallProgressInfo& progress);
// The members a progress answer is read from; "state" is required.
const MemberTable<InstallProgressInfo>& InstallProgressMembers();
// Whether a progress poll's answer (an install, update or background
// download) can be read: its progress and the game's server data, which
// the poll reads too. Otherwise false, with what is wrong in `unread`.
bool ProgressPollReadable(const json::Object& object, std::string* unread);

}  // namespace Agent
