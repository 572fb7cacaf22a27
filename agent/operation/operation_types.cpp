/*
 * Looks an agent's operation name up in a fixed table, comparing exactly and entry by entry, to
 * get its kind.
 */
#include "agent/operation/operation_types.h"

namespace Agent {

AgentOpType OpTypeFromAgentName(const std::string& name) {
    struct Entry {
        const char* name;
        AgentOpType type;
    };
    // "install" and "update" share a kind, so a kind cannot be turned back into one name;
    // OPTYPE_REGISTER has no entry.
    static const Entry kNames[] = {
        {"install", OPTYPE_INSTALL},         {"update", OPTYPE_INSTALL},       {"version", OPTYPE_VERSION},
        {"gamesession", OPTYPE_GAME_SESSION}, {"repair", OPTYPE_REPAIR},       {"uninstall", OPTYPE_UNINSTALL},
        {"delinstallres", OPTYPE_DELETE_INSTALL_RESOURCE},                     {"backfill", OPTYPE_BACKFILL},
        {"move", OPTYPE_MOVE},               {"modify", OPTYPE_MODIFY},        {"createshortcut", OPTYPE_CREATE_SHORTCUT},
    };
    for (const Entry& entry : kNames)
        if (name == entry.name) return entry.type;
    return OPTYPE_NONE;
}

}  // namespace Agent
