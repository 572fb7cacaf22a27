// The kinds of agent operations and the status reported with each of
// their changes. The agent names the kinds in a game's "operations" list.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {

enum AgentOpType : int32_t {
    OPTYPE_NONE = 0,
    OPTYPE_INSTALL = 1,  // "install" and "update"
    OPTYPE_VERSION = 2,
    OPTYPE_GAME_SESSION = 3,
    OPTYPE_REPAIR = 4,
    OPTYPE_UNINSTALL = 5,
    OPTYPE_DELETE_INSTALL_RESOURCE = 6,
    OPTYPE_BACKFILL = 7,
    OPTYPE_MOVE = 8,
    OPTYPE_MODIFY = 9,
    OPTYPE_REGISTER = 10,  // no agent name
    OPTYPE_CREATE_SHORTCUT = 11,
};

enum OperationStatus : int32_t {
    OPSTATUS_STOPPED = 0,
    OPSTATUS_RUNNING = 1,
    OPSTATUS_PAUSED = 2,
};

enum OperationState : int32_t {
    OPSTATE_NEW = 0,
    OPSTATE_ATTACHED = 1,
    OPSTATE_FORM = 2,
    OPSTATE_POLLING = 3,
    OPSTATE_FINISHED = 5,
    OPSTATE_FAILED = 6,
    OPSTATE_CANCELLING = 7,
};

enum InstallType : int32_t {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

// The type of an agent operation name; OPTYPE_NONE for names without a kind.
AgentOpType OpTypeFromAgentName(const std::string& name);

}  // namespace Agent
