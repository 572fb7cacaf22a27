// What the manager asks of particular operations beyond the base: starting
// an install, restarting a check, queueing a launch and so on. The concrete
// operations implement the control of their kind; the manager finds it with
// dynamic_cast and does nothing when an operation has none (the placeholder
// operation has none). All of it runs on the "Policy Handler Thread".
#pragma once

#include "agent/operation/operation_types.h"

#include <string>
#include <vector>

namespace Agent {

enum InstructionsDataType : int32_t {
    INSTRUCTIONS_URL = 0,
    INSTRUCTIONS_JSON = 1,
};

class InstallControl {
public:
    virtual ~InstallControl() = default;
    virtual void SetInstructions(const std::string& patchUrl, const std::string& product) = 0;
    virtual void SetLocale(const std::string& locale) = 0;
    virtual void SetRegion(const std::string& region) = 0;
    virtual void SetInstallType(InstallType type) = 0;
    virtual void StartInstall() = 0;
};

// Version and uninstall: start again when finished.
class RestartControl {
public:
    virtual ~RestartControl() = default;
    virtual void Restart() = 0;
};

class LaunchControl {
public:
    virtual ~LaunchControl() = default;
    virtual void AddLaunch(const std::vector<std::string>& arguments, bool run64bit) = 0;
    virtual void Kick() = 0;
};

class BackgroundDownloadControl {
public:
    virtual ~BackgroundDownloadControl() = default;
    virtual void SetBackgroundDownload(bool enabled) = 0;
};

class ShortcutControl {
public:
    virtual ~ShortcutControl() = default;
    virtual void SetTitle(const std::string& title) = 0;
};

class RegisterControl {
public:
    virtual ~RegisterControl() = default;
    virtual void SetSendUid(bool sendUid) = 0;
    virtual void SetInstructions(InstructionsDataType type, const std::string& text) = 0;
};

}  // namespace Agent
