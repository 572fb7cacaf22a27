/*
 * Maps a progress answer onto InstallProgressInfo through one static table and merges successive
 * polls into the same record. A key that a poll leaves out keeps its last value, because
 * ReadMembers skips it. ProgressPollReadable tests an answer against the same table without
 * storing anything.
 */
#include "agent/payload/install_progress.h"

#include "agent/payload/server_data.h"

namespace Agent {

// The required mark on "state" matters to AnswerCheck only; ReadMembers merges the other keys even
// without it.
const MemberTable<InstallProgressInfo>& InstallProgressMembers() {
    static const MemberTable<InstallProgressInfo> table = {
        Member<&InstallProgressInfo::state>("state", true),
        Member<&InstallProgressInfo::error>("error"),
        Member<&InstallProgressInfo::errorDetails>("error_details"),
        Member<&InstallProgressInfo::progress>("progress"),
        Member<&InstallProgressInfo::playableProgress>("playable_progress"),
        Member<&InstallProgressInfo::timePlayable>("time_playable"),
        Member<&InstallProgressInfo::timeComplete>("time_complete"),
        Member<&InstallProgressInfo::downloadRate>("download_rate"),
        Member<&InstallProgressInfo::downloadRemaining>("download_remaining"),
        Member<&InstallProgressInfo::errorMessage>("error_message"),
        Member<&InstallProgressInfo::thresholds>("thresholds"),
        Member<&InstallProgressInfo::paused>("paused"),
        Member<&InstallProgressInfo::updateApplied>("update_applied"),
        Member<&InstallProgressInfo::criticalUpdate>("critical_update"),
        Member<&InstallProgressInfo::size>("size"),
        Member<&InstallProgressInfo::downloadTotal>("download_total"),
        Member<&InstallProgressInfo::downloadCurrent>("download_current"),
        Member<&InstallProgressInfo::updateTotal>("update_total"),
        Member<&InstallProgressInfo::updateCurrent>("update_current"),
    };
    return table;
}

bool ProgressPollReadable(const json::Object& object, std::string* unread) {
    return AnswerCheck().Against(InstallProgressMembers(), object).Against(ServerDataMembers(), object).Readable(unread);
}

bool UpdateInstallProgress(const json::Object& object, InstallProgressInfo& p) {
    // Has to precede the read, which overwrites `error`: after 5, a poll with 0 leaves 5 here and
    // 0 there. This copy alone does not make the result true.
    p.previousError = p.error;
    return ReadMembers(InstallProgressMembers(), object, p);
}

}  // namespace Agent
