// Where game resources and the manager get their operations. The default
// factory makes the operation class of each kind; kinds without a class
// (repair, move, modify) get the placeholder operation (made finished,
// never sending). Tests may set another factory before the manager starts.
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

// The operation classes of every kind that has one.
class GameOperationFactory : public OperationFactory {
public:
    Scoped<Operation> Make(AgentOpType type, const std::string& uid, const Scoped<GameData>& data,
                           bool isNew) override;
    Scoped<Operation> MakeAgentUpdate() override;
};

OperationFactory& GetOperationFactory();
// Not owned; null restores the default factory.
void SetOperationFactory(OperationFactory* factory);

}  // namespace Agent
