// What the state machine and the workers it drives need of the GUI
// controller: the quit flag the UI sets, the hold flag that keeps the
// window hidden while an elevated copy takes over, the progress zone and
// fraction and the error texts the UI tick reads. The user interface
// implements it (it sits above the bootstrapper core); tests script it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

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

// The zone's name ("ZONE_DONE"); "Unknown" for other values.
const char* GetProgressZoneName(int32_t zone);

class BootstrapController {
public:
    virtual ~BootstrapController() = default;

    // The quit flag: set on the UI thread, read by every loop and wait of
    // the "Bootstrapper" thread. Must be safe to call from any thread.
    virtual bool IsQuitting() const = 0;
    virtual void SetHold(bool hold) = 0;
    // `fraction` from 0.0 to 1.0 within the zone.
    virtual void SetProgress(ProgressZone zone, float fraction) = 0;
    virtual ProgressZone GetProgressZone() const = 0;
    // The error screen's code text and message.
    virtual void SetError(const std::string& errorCode, const std::string& message) = 0;
    // Runs `task` on the UI thread at its next tick, in posting order.
    virtual void PostTask(std::function<void()> task) = 0;
};

}  // namespace Bootstrapper
