/*
 * Turns states, restart reasons and argument lists into text for the log, keeping nothing between
 * calls.
 */
#include "bootstrapper/state/bootstrap_state.h"

namespace Bootstrapper {

const char* GetBootstrapStateName(int32_t state) {
    static const char* const kNames[] = {
        "STATE_INVALID_PROGRESS_STATE", "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
        "STATE_EXTRACT_AGENT",          "STATE_START_AGENT",       "STATE_CHECK_AGENT",
        "STATE_UPDATE_AGENT",           "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
        "STATE_LAUNCH_CLIENT",          "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_INSTALL_CLIENT",
        "STATE_TRIGGER_RESTART",        "STATE_EXITING"};
    // The table begins with the state numbered -1, so the index is the state plus one: 0 reads
    // entry 1 and STATE_EXITING (12) reads entry 13, the last. A state added to the enum needs its
    // name at the same place here, or the names after it shift.
    return state >= STATE_INVALID_PROGRESS_STATE && state <= STATE_EXITING ? kNames[state + 1] : "Unknown";
}

const char* GetRestartReasonName(int32_t reason) {
    switch (reason) {
        case RESTART_RUN_SETUP: return "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL: return "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE: return "RESTART_ELEVATE";
        default: return "Unknown";
    }
}

std::string FormatArgumentList(const std::list<std::string>& arguments) {
    std::string text = "{";
    size_t index = 0;
    for (const std::string& argument : arguments) {
        if (index > 0) text += ", ";
        text += "[" + std::to_string(index++) + "]=" + argument;
    }
    return text + "}";
}

}  // namespace Bootstrapper
