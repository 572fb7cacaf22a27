// Agent::CreateShortcutOperation: asks the agent to create a game's
// shortcut with the given title. Every run posts again; the answers are
// ignored.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"

namespace Agent {

class CreateShortcutOperation : public Operation, public ShortcutControl {
public:
    CreateShortcutOperation(const std::string& uid, bool isNew);

    std::string title;

    AgentOpType GetType() override { return OPTYPE_CREATE_SHORTCUT; }
    std::string GetName() override { return "CreateShortcut"; }
    std::string GetPath() override { return "/createshortcut"; }
    void BuildRequestNew(AgentRequest& request) override;
    int32_t Start() override;
    void DispatchEvents(AgentEvents&) override {}
    bool EndsWhenRefused() override { return false; }  // every run posts it again

    void SetTitle(const std::string& text) override { title = text; }
};

}  // namespace Agent
