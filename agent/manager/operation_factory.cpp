#include "agent/manager/operation_factory.h"

#include <atomic>

namespace Agent {
namespace {

std::atomic<OperationFactory*> g_factory{nullptr};

}  // namespace

Scoped<Operation> PlaceholderOperationFactory::Make(AgentOpType, const std::string& uid, const Scoped<GameData>&,
                                                    bool) {
    return Scoped<Operation>(new IgnoredOperation(uid));
}

OperationFactory& GetOperationFactory() {
    static PlaceholderOperationFactory placeholders;
    OperationFactory* factory = g_factory.load();
    return factory != nullptr ? *factory : placeholders;
}

void SetOperationFactory(OperationFactory* factory) { g_factory.store(factory); }

}  // namespace Agent
