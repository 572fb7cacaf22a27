// Agent::BackfillOperation: runs, pauses and resumes the background
// download of a game's remaining data. Posts the wanted setting to
// "/backfill", polls the answer's response URI every 500 ms and finishes
// when the agent reports the download done (1100, 1009 or 1200); a
// download the agent stopped with an error is resumed with
// {"paused": false} at its response URI.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_data.h"
#include "agent/payload/install_progress.h"

namespace Agent {

class BackfillOperation : public Operation, public BackgroundDownloadControl {
public:
    BackfillOperation(const std::string& uid, const Scoped<GameData>& data, bool isNew);

    Scoped<GameData> gameData;
    Scoped<InstallProgressInfo> progress;
    bool backgroundDownload = true;
    int32_t lastStatus = 0;

    AgentOpType GetType() override { return OPTYPE_BACKFILL; }
    std::string GetName() override { return "backfill"; }
    std::string GetPath() override { return "/backfill"; }
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    void BuildRequestNew(AgentRequest& request) override;
    int32_t Start() override;
    void DispatchEvents(AgentEvents& events) override;
    void Finish() override;

    void SetBackgroundDownload(bool enabled) override;
};

}  // namespace Agent
