// What the launch options set on the run's locator and read back from it.
// The locator implements this; the launch manager holds it through this
// interface so that the options can be applied (and tested) without paths,
// archives and the personality behind them.
#pragma once

#include <string>

namespace Bootstrapper {

class LocatorOptionTarget {
public:
    virtual ~LocatorOptionTarget() = default;

    // `explicitValue` true: given on the command line, so later defaults
    // do not replace it.
    virtual void SetPlatformDirectory(const std::string& path, bool explicitValue) = 0;
    virtual void SetAgentDirectory(const std::string& path, bool explicitValue) = 0;
    virtual void SetSetupDirectory(const std::string& path, bool explicitValue) = 0;
    virtual void SetPatchUrl(const std::string& url, bool explicitValue) = 0;
    // A four-letter code such as "enUS"; marks the locale explicit.
    virtual void SetLocale(const std::string& code) = 0;
    // The program that started this one.
    virtual void SetProcessPath(const std::string& path) = 0;
    virtual void SetInstallerTomePath(const std::string& path) = 0;

    // The main bundle's path.
    virtual const std::string& GetApplicationPath() const = 0;
    // The path given by SetProcessPath; empty when none was.
    virtual const std::string& GetProcessPath() const = 0;
};

}  // namespace Bootstrapper
