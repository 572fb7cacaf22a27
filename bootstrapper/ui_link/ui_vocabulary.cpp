/*
 * Turns UI states and progress zones into text, and zones into places on the overall bar, by using
 * the value as a table index. Each lookup checks the range first and falls back to a fixed result;
 * the stream operators share these lookups.
 */
#include "bootstrapper/ui_link/ui_vocabulary.h"

namespace Bootstrapper {

namespace {

// Entries stand in enumerator order, so a state inserted in the enum needs its entry at the same
// position here.
const char* const kStateEnums[] = {"UISTATE_RUNNING_INVISIBLE", "UISTATE_RUNNING_BOOTSTRAP",
                                   "UISTATE_RUNNING_INTERSTITIAL", "UISTATE_RUNNING_INSTALL_INIT",
                                   "UISTATE_RUNNING_INSTALL_PROGRESS", "UISTATE_RUNNING_ERROR",
                                   "UISTATE_SHUTDOWN"};
const char* const kStateNames[] = {"invisible", "bootstrap", "interstitial", "landing",
                                   "installing", "error", "shutdown"};
const char* const kZoneNames[] = {"ZONE_VERSIONCHECK", "ZONE_DOWNLOADSETUP", "ZONE_EXTRACTSETUP",
                                  "ZONE_EXTRACTAGENT", "ZONE_UPDATEAGENT", "ZONE_EXTRACTCLIENT",
                                  "ZONE_UPDATECLIENT", "ZONE_DONE"};
// A zone's share is the next start minus its own: ZONE_DOWNLOADSETUP runs from 0.05 to 0.25, a
// fifth of the bar.
const float kZoneStarts[] = {0.00f, 0.05f, 0.25f, 0.30f, 0.35f, 0.60f, 0.65f, 0.95f, 1.0f};

}  // namespace

const char* GetUiStateEnumName(int32_t state) {
    return state >= 0 && state <= UISTATE_SHUTDOWN ? kStateEnums[state] : "Unknown";
}

const char* GetUiStateName(int32_t state) {
    return state >= 0 && state <= UISTATE_SHUTDOWN ? kStateNames[state] : "unknown";
}

std::ostream& operator<<(std::ostream& out, UiState state) { return out << GetUiStateEnumName(state); }

const char* GetProgressZoneName(int32_t zone) { return zone >= 0 && zone <= ZONE_DONE ? kZoneNames[zone] : "Unknown"; }

std::ostream& operator<<(std::ostream& out, ProgressZone zone) { return out << GetProgressZoneName(zone); }

float GetZoneStart(int32_t zone) { return zone >= 0 && zone <= 8 ? kZoneStarts[zone] : 1.0f; }

}  // namespace Bootstrapper
