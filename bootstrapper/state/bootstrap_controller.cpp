/*
 * Turns a progress zone number into its name through a bounds-checked table.
 */
#include "bootstrapper/state/bootstrap_controller.h"

namespace Bootstrapper {

const char* GetProgressZoneName(int32_t zone) {
    // Indexed by ProgressZone, so the order must match the enum: 3 gives ZONE_EXTRACTAGENT.
    static const char* const kNames[] = {"ZONE_VERSIONCHECK", "ZONE_DOWNLOADSETUP", "ZONE_EXTRACTSETUP",
                                         "ZONE_EXTRACTAGENT", "ZONE_UPDATEAGENT",   "ZONE_EXTRACTCLIENT",
                                         "ZONE_UPDATECLIENT", "ZONE_DONE"};
    return zone >= 0 && zone <= ZONE_DONE ? kNames[zone] : "Unknown";
}

}  // namespace Bootstrapper
