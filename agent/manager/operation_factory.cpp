/*
 * Decides which class stands behind each operation kind. Game resources reach it through
 * GetOperationFactory, which hands out the factory set last or, when none is set, a built-in
 * GameOperationFactory.
 */
#include "agent/manager/operation_factory.h"

#include "agent/operation/backfill_operation.h"
#include "agent/operation/execute_operation.h"
#include "agent/operation/install_operation.h"
#include "agent/operation/register_operation.h"
#include "agent/operation/shortcut_operation.h"
#include "agent/operation/uninstall_operations.h"
#include "agent/operation/version_operation.h"

#include <atomic>

namespace Agent {
namespace {

// Atomic because the factory may be set on one thread and read on another.
std::atomic<OperationFactory*> g_factory{nullptr};

}  // namespace

// The kind asked for is dropped here, which is why GameResource keeps it beside the operation.
Scoped<Operation> PlaceholderOperationFactory::Make(AgentOpType, const std::string& uid, const Scoped<GameData>&,
                                                    bool) {
    return Scoped<Operation>(new IgnoredOperation(uid));
}

Scoped<Operation> GameOperationFactory::Make(AgentOpType type, const std::string& uid, const Scoped<GameData>& data,
                                             bool isNew) {
    switch (type) {
        case OPTYPE_INSTALL: return Scoped<Operation>(new InstallOperation(uid, data, isNew));
        case OPTYPE_VERSION: return Scoped<Operation>(new VersionOperation(uid, data, isNew));
        case OPTYPE_GAME_SESSION: return Scoped<Operation>(new ExecuteOperation(uid, isNew));
        case OPTYPE_UNINSTALL: return Scoped<Operation>(new UninstallOperation(uid, data, isNew));
        case OPTYPE_DELETE_INSTALL_RESOURCE: return Scoped<Operation>(new DeleteInstallResourceOperation(uid, isNew));
        case OPTYPE_BACKFILL: return Scoped<Operation>(new BackfillOperation(uid, data, isNew));
        // Takes no isNew, as a registration has no attached form.
        case OPTYPE_REGISTER: return Scoped<Operation>(new RegisterOperation(uid, data));
        case OPTYPE_CREATE_SHORTCUT: return Scoped<Operation>(new CreateShortcutOperation(uid, isNew));
        // Unlisted kinds get a placeholder instead of null, because GetOperation uses the result
        // without testing it.
        default: return Scoped<Operation>(new IgnoredOperation(uid));
    }
}

Scoped<Operation> GameOperationFactory::MakeAgentUpdate() { return Scoped<Operation>(new AgentUpdateOperation()); }

OperationFactory& GetOperationFactory() {
    static GameOperationFactory operations;
    // Loaded once, so the test and the dereference see the same pointer even if another thread
    // sets a factory in between.
    OperationFactory* factory = g_factory.load();
    return factory != nullptr ? *factory : operations;
}

// The factory must outlive its use. Operations that resources already hold stay as they are, since
// GetOperation asks the factory only for missing kinds.
void SetOperationFactory(OperationFactory* factory) { g_factory.store(factory); }

}  // namespace Agent
