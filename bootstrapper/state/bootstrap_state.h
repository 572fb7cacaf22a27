// The states of the bootstrap state machine and the reasons for a
// restart, printed by name in logs, analytics and benchmark names.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Bootstrapper {

enum BootstrapState : int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,  // before the first state
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_UPDATE_BOOTSTRAPPER = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_TRIGGER_RESTART = 11,
    STATE_EXITING = 12,
};

enum RestartReason : int32_t {
    RESTART_RUN_SETUP = 0,     // start the installed, newer setup application
    RESTART_RUN_ORIGINAL = 1,  // start again the program that began the run
    RESTART_ELEVATE = 2,       // start this program again with administrator rights
};

// "STATE_CHECK_ENVIRONMENT" and so on; "Unknown" for other values.
const char* GetBootstrapStateName(int32_t state);
const char* GetRestartReasonName(int32_t reason);

// "{[0]=a, [1]=b}"; "{}" for an empty list.
std::string FormatArgumentList(const std::list<std::string>& arguments);

}  // namespace Bootstrapper
