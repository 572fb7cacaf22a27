// The program's launch options: read from the command line and, unless
// another copy of the program started this one, from the option file
// beside the application; applied to the manager itself and to the
// locator; kept whole so that a restart can pass them on, with the options
// the program does not know kept apart for the client's command line.
#pragma once

#include <sys/types.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/options/launch_locator_target.h"
#include "bootstrapper/options/launch_option.h"

namespace Bootstrapper {

// The agent transport when no "--transport" is given: HTTP first, then the
// named pipe (the agent server's kinds 0 to 3).
constexpr int32_t kDefaultAgentTransport = 2;

// Who may have written an option file that a run with administrator rights
// reads (the rule itself is Platform::ReadOptionFile). The defaults are the
// real ones; tests put in their own.
struct OptionFilePolicy {
    // True when this run has administrator rights.
    std::function<bool()> runsAsAdministrator;
    // The owner a trusted option file must have (root).
    uid_t trustedOwner = 0;
};

// Whether this run has root's rights and acts for another user: such a
// run, like one started with "--elevated", takes no place, server, build,
// update, product, error or crash option from its command line. The
// default is the real test; tests put in their own.
struct ElevatedRunPolicy {
    std::function<bool()> actsForAnotherUser;
};

class LaunchManager : private boost::noncopyable,
                      public boost::enable_shared_from_this<LaunchManager> {
public:
    using OptionMap = std::map<std::string, std::string>;

    explicit LaunchManager(boost::shared_ptr<LocatorOptionTarget> locator);
    virtual ~LaunchManager();

    // Command line (the process's arguments), option file, mode, and the
    // debug crash thread when "--crashdelay" asks for one.
    void Parse();
    // The same with the given arguments (the program path first).
    void Parse(const std::vector<std::string>& arguments);

    void ParseArguments(int argc, const char* const* argv);
    void ParsePackedOptions(const std::string& text);
    void ParseOption(const std::string& text, bool overwrite);
    // The option file's text, byte order mark removed; empty when the file
    // is missing, empty, too large, or may not be trusted by this run.
    std::string ReadOptionFile(const std::string& applicationPath);
    void ParseOptionFile(const std::string& applicationPath);
    void ApplyOptions();

    // 0 retail, 1 beta, 2 public test.
    int32_t GetProductType() const;

    // With `set`, puts the option under the table's spelling in place of
    // any entry of that option (in any capitals): what a restart adds always
    // carries the restart's own value.
    void SetOption(int32_t option, const std::string& value, bool set);
    void SetOption(int32_t option, const char* value, bool set);
    void EraseOption(int32_t option);

    // One argument per option, for a restart of the program. When the
    // options ask for an elevated run, options from an option file that an
    // elevated run would not trust are left out. Options holding a line feed
    // are always left out: an elevated launch, which a run as root makes
    // even unasked, splits its arguments there. An option whose name begins
    // like a packed list ("--elevated --") is left out too, so that the
    // list is never read back as one.
    void BuildArgumentList(std::list<std::string>& out) const;
    // The options the program does not know, for the client's command line;
    // one whose name or value holds a control character is left out.
    std::list<std::string> GetUnknownOptionArguments() const;

    void StartDebugCrashThread(int32_t delaySeconds);

    void SetOptionFilePolicy(OptionFilePolicy policy);
    void SetElevatedRunPolicy(ElevatedRunPolicy policy);

    bool IsSpawned() const { return spawned_; }
    bool IsElevated() const { return elevated_; }
    bool IsForceUpdate() const { return forceUpdate_; }
    int32_t GetErrorCode() const { return errorCode_; }
    int32_t GetAgentErrorCode() const { return agentErrorCode_; }
    int32_t GetCrashDelay() const { return crashDelay_; }
    // "--progress": where the bar starts, in whole percent (0 to 100).
    int32_t GetProgressStart() const { return progressStart_; }
    const std::string& GetMfilUrl() const { return mfilUrl_; }
    int32_t GetLatestVersion() const { return latestVersion_; }
    int32_t GetTransport() const { return transport_; }
    const std::string& GetSession() const { return session_; }
    const std::string& GetClientDir() const { return clientDir_; }
    int32_t GetMode() const { return mode_; }
    bool IsModeGiven() const { return modeGiven_; }
    const OptionMap& GetOptions() const { return options_; }
    const OptionMap& GetUnknownOptions() const { return unknownOptions_; }
    // True when an option file was present but left unread because this
    // run has administrator rights and the file may be changed by others.
    bool IsOptionFileRefused() const { return optionFileRefused_; }
    // The command-line options an elevated run ignored, neither applied nor
    // passed on: "--hcydir=/etc"; a URL, product, error or crash option by
    // its name alone.
    const std::vector<std::string>& GetIgnoredOptions() const { return ignoredOptions_; }

private:
    void ApplyOption(LaunchOption option, const std::string& value);
    // The "--processpath" file name when one was given, else `fallback`.
    std::string NameForTests(const std::string& fallback) const;
    bool AsksForElevatedRun() const;
    // Drops the command line's place, server, build, update, product, error
    // and crash options when this run is elevated (or has root's rights
    // acting for another user).
    void IgnoreUsersChoicesOfRootsWork();

    bool spawned_ = false;
    bool elevated_ = false;
    bool fixPermissions_ = false;
    bool forceUpdate_ = false;
    int32_t errorCode_ = 0;
    int32_t agentErrorCode_ = 0;
    int32_t crashDelay_ = 0;
    int32_t progressStart_ = 0;
    std::string mfilUrl_;
    int32_t latestVersion_ = 0;
    int32_t transport_ = kDefaultAgentTransport;
    std::string session_;
    std::string clientDir_;
    OptionMap options_;
    OptionMap unknownOptions_;
    boost::shared_ptr<LocatorOptionTarget> locator_;
    int32_t productType_ = 0;
    bool productTypeGiven_ = false;
    int32_t mode_ = 0;
    bool modeGiven_ = false;

    OptionFilePolicy optionFilePolicy_;
    ElevatedRunPolicy elevatedRunPolicy_;
    std::vector<std::string> ignoredOptions_;
    bool optionFileRefused_ = false;
    // Names added from an option file that a run with administrator rights
    // would not have read.
    std::set<std::string> untrustedFileOptions_;
    bool readingUntrustedFile_ = false;
};

// The option file of the application at `applicationPath`: the path
// without its extension (from the last "." of its last component), then
// ".DEBUG".
std::string GetOptionFilePath(const std::string& applicationPath);

// What the debug crash thread does; tests replace both so that nothing
// sleeps or ends the process.
struct DebugCrashHooks {
    void (*sleepMilliseconds)(uint32_t milliseconds) = nullptr;
    void (*crash)() = nullptr;
};
// Null restores the real ones.
void SetDebugCrashHooks(const DebugCrashHooks* hooks);

// Body of the "Debug Crash Thread": sleeps the delay (seconds, carried in
// the argument) and then aborts, which the crash-report facility handles.
int32_t DebugCrashThreadMain(void* delaySeconds);

}  // namespace Bootstrapper
