// The one place that knows where things are for a run: the application and
// its folder, the platform directory with its setup and agent directories,
// the product's data directory and setup application, the agent, the
// installer tome and the setup archive beside or inside it, the locale, the
// product uid, the patch-service URL and the running version.
//
// Each getter computes its value on first use and keeps it. Setters given
// by the command line mark a value explicit, so that later defaults do not
// replace it, and clear the kept values that depend on it. The launch
// options set values through LocatorOptionTarget before anything is asked.
//
// No locks: the constructor and setters run before the "Bootstrapper"
// thread starts, the getters on it afterwards; what the UI thread reads
// (the locale and the agent application path) no longer changes then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/locator/setup_archive_reader.h"
#include "core/build/program_build.h"
#include "bootstrapper/options/launch_locator_target.h"

namespace Bootstrapper {

constexpr const char* kDefaultLocale = "enUS";
constexpr const char* kLocaleFileName = "Launcher.db";
constexpr const char* kTomeTextFileName = "Setup.db";
constexpr const char* kSetupArchiveName = "SetupOSX.vlq";
constexpr const char* kPlatformFolderName = "Halcyra";
constexpr const char* kTomeName = "Installer Tome 1.VLQ";
constexpr const char* kTomeNameExtended = "Installer Tome 1.VLQE";
constexpr const char* kPlatformProductName = "Hcq";

// Larger "Setup.db" texts and archive "Launcher.db" files are not read.
constexpr uint64_t kMaxLocatorFileBytes = 1024 * 1024;

enum TomeKind : int32_t { TOME_NONE = 0, TOME_VLQ = 1, TOME_VLQE = 2 };

// An entry of the permission-check list; depth -1 means no limit.
struct PermissionCheckPath {
    std::string path;
    int32_t depth;
};

// Where the locator starts from. Empty texts take the real values (the main
// bundle, the shared user-data folder); a null reader opens no archive.
struct LocatorEnvironment {
    std::string applicationPath;
    std::string sharedDataFolder;
    std::shared_ptr<SetupArchiveReader> archives;
};

// The setup archive stored as "SetupOSX.vlq" inside the installer tome in
// `folder`: "Installer Tome 1.VLQ" first, then "Installer Tome 1.VLQE".
// The tome is closed again before this returns, whatever the outcome; the
// setup archive stays open for the caller to close. 0 when no tome there
// holds one.
ArchiveHandle OpenSetupVLQFromInstallerTome(SetupArchiveReader& archives, const std::string& folder);

class Locator : public LocatorOptionTarget {
public:
    explicit Locator(LocatorEnvironment environment = LocatorEnvironment());
    ~Locator() override;
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // LocatorOptionTarget
    void SetPlatformDirectory(const std::string& path, bool explicitValue) override;
    void SetAgentDirectory(const std::string& path, bool explicitValue) override;
    void SetSetupDirectory(const std::string& path, bool explicitValue) override;
    void SetPatchUrl(const std::string& url, bool explicitValue) override;
    // Only a four-letter code is taken; anything else is ignored.
    void SetLocale(const std::string& code) override;
    void SetProcessPath(const std::string& path) override;
    void SetInstallerTomePath(const std::string& path) override;
    const std::string& GetApplicationPath() const override { return applicationPath_; }
    const std::string& GetProcessPath() const override { return processPath_; }

    // Four ASCII letters: "Launcher.db" of exactly four bytes in the base
    // directory, else (when that file is missing) the one in the setup
    // archive, else "enUS".
    const std::string& GetLocale();
    // The personality's product key, with "_" and the locale when it
    // localises the uid, in lower case.
    const std::string& GetUid();
    const std::string& GetProductDataDirectory();
    const std::string& GetSetupAppPath();
    const std::string& GetSetupArchivePath();
    const std::string& GetAgentArchivePath();
    // The build of the installed setup application; 0 when unreadable.
    int32_t GetInstalledSetupVersion();
    // The installed setup was (maybe) replaced: its build is read again.
    void ForgetInstalledSetupVersion() { installedSetupBuild_ = -1; }
    const std::string& GetPatchUrl();
    // Variant mask 1 retail, 2 beta, 4 public test, -1 any. -1 when the
    // agent application is missing, 0 when no versioned copy is found.
    int32_t GetNewestAgentBuild(int32_t variantMask);
    std::vector<PermissionCheckPath> GetPermissionCheckPaths() const;
    // The build this executable was compiled as (core/build/program_build.h).
    int32_t GetRunningBuild() const { return Valdrex::Build::ProgramBuild(); }
    std::string GetRunningVersion() const { return Valdrex::Build::ProgramVersion(); }
    std::string GetPlatformProductName() const { return kPlatformProductName; }
    std::string GetLocaleFilePath() const;

    // The given tome path when set, else the one found in the base directory.
    std::string GetInstallerTomePath();
    const std::string& FindInstallerTomePath();
    // "Installer Tome 1.VLQE" (kind 2) before "Installer Tome 1.VLQ" (kind
    // 1) in `folder`; false with an empty path and kind 0 when neither is a file.
    static bool FindInstallerTome(std::string* path, const std::string& folder, int32_t* kind);
    int32_t GetInstallerTomeKind();
    bool IsInstallerTomeMissing();
    // The "expansion" or "majorinstallver" value of "Setup.db" beside the tome.
    const std::string& GetMajorInstallVersion();

    // The setup archive beside the program (or the one that started this
    // run), in its bundle's resources, or inside the installer tome; 0 when
    // none. The locator keeps it and closes it once, when it is replaced or
    // the locator goes.
    ArchiveHandle GetSetupArchive();
    // True when the setup archive holds anything below "Halcyra".
    bool SetupArchiveContainsPlatform();

    const std::string& GetProgramDirectory() const { return programDirectory_; }
    const std::string& GetBundlePath() const { return bundlePath_; }
    const std::string& GetPlatformDirectory() const { return platformDirectory_; }
    const std::string& GetSharedDataFolder() const { return sharedDataFolder_; }
    bool IsPlatformDirectoryExplicit() const { return platformDirectoryExplicit_; }
    const std::string& GetAgentDirectory() const { return agentDirectory_; }
    const std::string& GetAgentAppPath() const { return agentAppPath_; }
    const std::string& GetSetupDirectory() const { return setupDirectory_; }
    // Where the kept setup archive was opened; empty when none is kept or
    // it came from inside the tome.
    const std::string& GetSetupArchiveLocation() const { return setupArchiveLocation_; }
    const std::string& GetProcessName() const { return processName_; }
    const std::string& GetProcessDirectory() const { return processDirectory_; }

private:
    const std::string& BaseDirectory() const;
    void DetectInstallerTome();
    bool OpenSetupArchiveBeside(const std::string& path);
    bool TryOpenArchive(const std::string& candidate);
    void CloseSetupArchive();

    std::shared_ptr<SetupArchiveReader> archives_;
    std::string sharedDataFolder_;

    std::string applicationPath_;
    std::string programDirectory_;
    std::string bundlePath_;
    ArchiveHandle setupArchive_ = 0;
    std::string setupArchiveLocation_;
    bool setupArchiveInTome_ = false;
    std::string platformDirectory_;
    bool platformDirectoryExplicit_ = false;
    std::string agentDirectory_;
    bool agentDirectoryExplicit_ = false;
    std::string agentArchivePath_;
    std::string setupDirectory_;
    bool setupDirectoryExplicit_ = false;
    std::string productDataDirectory_;
    std::string setupAppPath_;
    std::string setupArchivePath_;
    int32_t installedSetupBuild_ = -1;
    std::string locale_;
    bool localeExplicit_ = false;
    std::string uid_;
    std::string majorInstallVersion_;
    std::string foundTomePath_;
    bool foundTomeKnown_ = false;
    int32_t tomeMissing_ = 1;
    std::string tomePath_;
    int32_t tomeKind_ = TOME_NONE;
    bool tomeDetected_ = false;
    std::string processPath_;
    std::string processName_;
    std::string processDirectory_;
    std::string patchUrl_;
    bool patchUrlExplicit_ = false;
    std::string agentAppPath_;
};

}  // namespace Bootstrapper
