// The vocabulary between the Bootstrapper thread and the user interface:
// the UI states, the progress zones with their share of the overall bar,
// and the install form the agent driver hands to the UI.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Bootstrapper {

// The order matters: the UI compares states with bounds ("at most BOOTSTRAP").
enum UiState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_BOOTSTRAP = 1,
    UISTATE_RUNNING_INTERSTITIAL = 2,
    UISTATE_RUNNING_INSTALL_INIT = 3,
    UISTATE_RUNNING_INSTALL_PROGRESS = 4,
    UISTATE_RUNNING_ERROR = 5,
    UISTATE_SHUTDOWN = 6,
};

// The enumerator's name, "Unknown" for any other value.
std::ostream& operator<<(std::ostream& out, UiState state);
const char* GetUiStateEnumName(int32_t state);
// The short name ("invisible", "bootstrap", "interstitial", "landing",
// "installing", "error", "shutdown"), "unknown" for any other value.
const char* GetUiStateName(int32_t state);

enum ProgressZone : int32_t {
    ZONE_VERSIONCHECK = 0,
    ZONE_DOWNLOADSETUP = 1,
    ZONE_EXTRACTSETUP = 2,
    ZONE_EXTRACTAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_EXTRACTCLIENT = 5,
    ZONE_UPDATECLIENT = 6,
    ZONE_DONE = 7,
};

std::ostream& operator<<(std::ostream& out, ProgressZone zone);
const char* GetProgressZoneName(int32_t zone);

// Where zone z starts on the overall scale (single-precision); zone 8 gives
// 1.0, which closes the table. Values outside 0..8 give 1.0.
float GetZoneStart(int32_t zone);

struct InstallFormInfo {
    std::string installPath;   // the full folder the client goes into
    std::string locationText;  // the install path without its last folder name
    std::string folderName;    // the last folder name
    int64_t requiredSpace = 0; // bytes
    int32_t noticeCode = 0;    // 0 none; 800, 804, 805, 806 bad folder; 801 space; 808 bad name
};

}  // namespace Bootstrapper
