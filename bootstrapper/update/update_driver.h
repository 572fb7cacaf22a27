// What the state machine asks of the update handler: query the patch
// service (once per run, unless asked again), decide on a self-update or a
// restart into the installed setup, download and extract the newer setup,
// and decide on and install the agent. The update handler implements it
// with the patch-service client (bootstrapper/patch/), streaming and the
// archive extractor; every operation runs on the "Bootstrapper" thread,
// tests the controller's quit flag between its steps and throws
// BootstrapperException on failure.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// A package that failed its signature, its blocks' digests or the check
// of its extracted files on every attempt: the download was damaged, and
// a later try may succeed.
constexpr int32_t kDamagedPackageCode = 83;

class UpdateDriver {
public:
    virtual ~UpdateDriver() = default;

    // `manifestUrl` and `latestBuild`: "--mfilurl" and "--latestversion"
    // of a restarted run (empty and 0 otherwise), which stand in for the
    // setup answer of the query. A query the user quit stores nothing and
    // throws nothing.
    virtual void QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) = 0;
    virtual bool IsBootstrapperUpdateAvailable() = 0;
    // The installed setup is newer than the running program.
    virtual bool IsRestartRequired() = 0;
    // Streams, authenticates and extracts the newer setup into the
    // product's data directory.
    virtual void DownloadAndExtractSetup() = 0;
    virtual bool IsAgentMissing() = 0;
    virtual bool IsAgentOutdated() = 0;
    // Streams, authenticates and extracts the agent; true when it was
    // installed. `verify`: check the extracted files.
    virtual bool InstallAgent(bool verify) = 0;
    // The setup manifest URL and build the query (or the options) gave.
    virtual std::string GetManifestUrl() const = 0;
    virtual int32_t GetLatestBuild() const = 0;
};

}  // namespace Bootstrapper
