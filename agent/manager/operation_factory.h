// Where game resources and the manager get their operations. Every kind
// without a class of its own gets the placeholder operation (made finished,
// never sending); the concrete operations install a factory that makes
// their classes. Set the factory before the manager starts.
#pragma once

#include "agent/common/scoped.h"
#include "agent/operation/operation.h"
#include "agent/payload/game_data.h"

#include <string>

namespace Agent {

class OperationFactory {
public:
    virtual ~OperationFactory() = default;
    // The operation of `type` for a game; `isNew` false makes it attached.
    virtual Scoped<Operation> Make(AgentOpType type, const std::string& uid, const Scoped<GameData>& data,
                                   bool isNew) = 0;
    // The agent's own update operation; null when there is none.
    virtual Scoped<Operation> MakeAgentUpdate() = 0;
};

// Placeholders for every kind.
class PlaceholderOperationFactory : public OperationFactory {
public:
    Scoped<Operation> Make(AgentOpType type, const std::string& uid, const Scoped<GameData>& data,
                           bool isNew) override;
    Scoped<Operation> MakeAgentUpdate() override { return Scoped<Operation>(); }
};

OperationFactory& GetOperationFactory();
// Not owned; null restores the placeholders.
void SetOperationFactory(OperationFactory* factory);

}  // namespace Agent
