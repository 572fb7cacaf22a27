#include "bootstrapper/options/launch_manager.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "bootstrapper/locale/locale_code.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "core/file/app_environment.h"
#include "core/file/path.h"
#include "core/thread/thread.h"
#include "platform/option_file.h"
#include "platform/user.h"

namespace Bootstrapper {

namespace {

constexpr const char* kPackedPrefix = "--elevated --";
constexpr const char* kOptionFileSuffix = ".DEBUG";
constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// The session reaches the agent's launch argument, whose switches are
// separated by line feeds, and the analytics reports.
bool IsPlainText(const std::string& value) { return !value.empty() && !HasControlCharacter(value); }

// The one argument of a command line that holds every option.
bool IsPackedList(std::string_view argument) { return argument.rfind(kPackedPrefix, 0) == 0; }

// Last path component without its extension.
std::string Stem(const std::string& path) {
    const char* name = Valdrex::File::GetFileName(path.c_str());
    const char* extension = Valdrex::File::FindExtension(name);
    return std::string(name, static_cast<size_t>(extension - name));
}

void AppendArgument(std::list<std::string>& out, const std::string& name, const std::string& value) {
    const std::string trimmedName = TrimOptionText(name);
    if (trimmedName.empty()) return;
    const std::string trimmedValue = TrimOptionText(value);
    if (trimmedValue.empty()) {
        out.push_back(trimmedName);
    } else {
        out.push_back(trimmedName + "=\"" + trimmedValue + "\"");
    }
}

// Options that steer the run itself rather than name a place: which
// product it installs, and an error or a crash (with its report) that it
// raises on request.
bool SteersTheRun(LaunchOption option) {
    switch (option) {
        case OPTION_PRODUCTTYPE:
        case OPTION_ERROR:
        case OPTION_AGENTERROR:
        case OPTION_CRASHDELAY:
            return true;
        default:
            return false;
    }
}

// Options that choose where a run makes, repairs and installs, which
// servers it asks, which build it updates to, which product it installs
// and whether it fails or crashes on purpose: a run with root's rights
// acting for a user takes none of them from that user's command line (its
// places and servers come from its settings).
bool IsUsersChoiceOfRootsWork(LaunchOption option) {
    if (SteersTheRun(option)) return true;
    switch (option) {
        case OPTION_AGENTDIR:
        case OPTION_HCYDIR:
        case OPTION_CLIENTDIR:
        case OPTION_SETUPDIR:
        case OPTION_TOMEPATH:
        case OPTION_PROCESSPATH:
        case OPTION_PATCHURL:
        case OPTION_MFILURL:
        case OPTION_LATESTVERSION:
        case OPTION_FORCEUPDATE:
            return true;
        default:
            return false;
    }
}

// The log names these by name alone: a URL may carry a login, and what a
// user asked of the run itself is no place the log needs to show.
bool IsNamedAlone(LaunchOption option) {
    return option == OPTION_PATCHURL || option == OPTION_MFILURL || SteersTheRun(option);
}

bool ActsForAnotherUser() { return Platform::IsAdministrator() && Platform::UserId() != 0; }

void RealSleep(uint32_t milliseconds) { Valdrex::Thread::Sleep(milliseconds); }
void RealCrash() { std::abort(); }

const DebugCrashHooks kRealCrashHooks{&RealSleep, &RealCrash};
std::atomic<const DebugCrashHooks*> g_crashHooks{&kRealCrashHooks};

}  // namespace

std::string GetOptionFilePath(const std::string& applicationPath) {
    const char* start = applicationPath.c_str();
    const char* extension = Valdrex::File::FindExtension(start);
    return std::string(start, static_cast<size_t>(extension - start)) + kOptionFileSuffix;
}

LaunchManager::LaunchManager(boost::shared_ptr<LocatorOptionTarget> locator)
    : locator_(std::move(locator)) {
    optionFilePolicy_.runsAsAdministrator = &IsUserAdmin;
    elevatedRunPolicy_.actsForAnotherUser = &ActsForAnotherUser;
}

LaunchManager::~LaunchManager() = default;

void LaunchManager::SetOptionFilePolicy(OptionFilePolicy policy) { optionFilePolicy_ = std::move(policy); }

void LaunchManager::SetElevatedRunPolicy(ElevatedRunPolicy policy) { elevatedRunPolicy_ = std::move(policy); }

void LaunchManager::Parse() {
    Valdrex::App::ArgumentList list;
    std::vector<std::string> arguments;
    if (Valdrex::App::GetArguments(&list)) arguments.assign(list.pointers.begin(), list.pointers.end());
    Parse(arguments);
}

void LaunchManager::Parse(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int argc = arguments.size() > static_cast<size_t>(std::numeric_limits<int>::max())
                         ? std::numeric_limits<int>::max()
                         : static_cast<int>(arguments.size());
    ParseArguments(argc, argv.data());
    IgnoreUsersChoicesOfRootsWork();
    ApplyOptions();

    if (!spawned_) {
        ParseOptionFile(locator_->GetApplicationPath());
        ApplyOptions();
    }

    if (!modeGiven_) {
        const std::string stem = Stem(NameForTests(locator_->GetApplicationPath()));
        mode_ = boost::algorithm::icontains(stem, "setup") ? 1 : 0;
    }

    if (crashDelay_ > 0) StartDebugCrashThread(crashDelay_);
}

void LaunchManager::ParseArguments(int argc, const char* const* argv) {
    if (argv == nullptr) return;
    if (argc == 2 && argv[1] != nullptr && IsPackedList(argv[1])) {
        ParsePackedOptions(argv[1]);
        return;
    }
    if (argc < 2) return;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr) ParseOption(argv[i], true);
    }
}

void LaunchManager::ParsePackedOptions(const std::string& text) {
    size_t start = text.find("--");
    while (start != std::string::npos) {
        size_t end = text.find("--", start + 1);
        if (end == std::string::npos) end = text.size();
        if (end - start > 2) ParseOption(text.substr(start, end - start), true);
        if (end >= text.size()) break;
        start = text.find("--", end);
    }
}

void LaunchManager::ParseOption(const std::string& text, bool overwrite) {
    const size_t equals = text.find('=');
    const std::string name = TrimOptionText(std::string_view(text).substr(0, equals));
    const std::string value =
        equals == std::string::npos ? std::string() : TrimOptionText(std::string_view(text).substr(equals + 1));
    const auto found = options_.find(name);
    if (overwrite || found == options_.end()) {
        options_[name] = value;
        if (readingUntrustedFile_ && found == options_.end()) untrustedFileOptions_.insert(name);
    }
}

std::string LaunchManager::ReadOptionFile(const std::string& applicationPath) {
    optionFileRefused_ = false;
    readingUntrustedFile_ = false;
    // Without the program's own path there is no file beside it (and
    // ".DEBUG" would name one in the working directory).
    if (applicationPath.empty()) return std::string();
    const bool administrator =
        elevated_ || (optionFilePolicy_.runsAsAdministrator && optionFilePolicy_.runsAsAdministrator());
    Platform::OptionFileText file;
    switch (Platform::ReadOptionFile(GetOptionFilePath(applicationPath), administrator,
                                     optionFilePolicy_.trustedOwner, &file)) {
        case Platform::OptionFileResult::Read:
            break;
        case Platform::OptionFileResult::Refused:
            optionFileRefused_ = true;
            return std::string();
        case Platform::OptionFileResult::Absent:
            return std::string();
    }
    readingUntrustedFile_ = !file.trusted;
    std::string text = std::move(file.text);
    if (text.rfind(kByteOrderMark, 0) == 0) text.erase(0, sizeof kByteOrderMark - 1);
    return text;
}

void LaunchManager::ParseOptionFile(const std::string& applicationPath) {
    const std::string text = TrimOptionText(ReadOptionFile(applicationPath));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = "--" + TrimOptionText(std::string_view(text).substr(start, end - start));
        // A NUL cannot stand in a command-line argument: such an option
        // would reach a restarted copy cut short, maybe as another option.
        if (line.size() > 2 && line.find('\0') == std::string::npos) ParseOption(line, false);
        start = end + 1;
    }
    readingUntrustedFile_ = false;
}

void LaunchManager::ApplyOptions() {
    std::vector<std::string> refused;
    for (const auto& [name, value] : options_) {
        const LaunchOption option = FindLaunchOption(name);
        if (option == OPTION_INVALID) {
            // Unknown options reach the client's command line, which the
            // agent builds as text: a line feed there would start options
            // of its own.
            if (!HasControlCharacter(name) && !HasControlCharacter(value)) unknownOptions_[name] = value;
        } else if (option == OPTION_SESSION && !IsPlainText(value)) {
            // A refused session must not travel on to a restart, where it
            // would keep the place of the session the run really has.
            refused.push_back(name);
        } else {
            ApplyOption(option, value);
        }
    }
    for (const std::string& name : refused) {
        options_.erase(name);
        untrustedFileOptions_.erase(name);
    }
}

void LaunchManager::ApplyOption(LaunchOption option, const std::string& value) {
    // An empty path or URL would name the working directory or nothing at
    // all, so it counts as not given.
    const bool hasValue = !value.empty();
    switch (option) {
        case OPTION_AGENTDIR:
            if (hasValue) locator_->SetAgentDirectory(value, true);
            break;
        case OPTION_HCYDIR:
            if (hasValue) locator_->SetPlatformDirectory(value, true);
            break;
        case OPTION_CLIENTDIR:
            clientDir_ = value;
            break;
        case OPTION_PATCHURL:
            if (hasValue) locator_->SetPatchUrl(value, true);
            break;
        case OPTION_SETUPDIR:
            if (hasValue) locator_->SetSetupDirectory(value, true);
            break;
        case OPTION_SPAWNED:
            spawned_ = true;
            break;
        case OPTION_TOMEPATH:
            if (hasValue) locator_->SetInstallerTomePath(value);
            break;
        case OPTION_PROCESSPATH:
            if (hasValue) locator_->SetProcessPath(value);
            spawned_ = true;
            break;
        case OPTION_ELEVATED:
            elevated_ = true;
            break;
        case OPTION_ERROR:
            errorCode_ = ParseOptionInteger(value);
            break;
        case OPTION_AGENTERROR:
            errorCode_ = 1000;
            agentErrorCode_ = ParseOptionInteger(value);
            break;
        case OPTION_MFILURL:
            mfilUrl_ = value;
            break;
        case OPTION_LATESTVERSION:
            latestVersion_ = ParseOptionInteger(value);
            break;
        case OPTION_FIXPERMISSIONS:
            fixPermissions_ = true;
            break;
        case OPTION_FORCEUPDATE:
            forceUpdate_ = true;
            break;
        case OPTION_TRANSPORT:
            transport_ = ParseOptionInteger(value);
            break;
        case OPTION_LANG:
        case OPTION_LOCALE:
            if (IsLocaleCode(value)) locator_->SetLocale(value);
            break;
        case OPTION_SESSION:
            session_ = value;  // ApplyOptions lets only plain text through
            break;
        case OPTION_PRODUCTTYPE:
            if (boost::algorithm::iequals(value, "beta")) {
                productType_ = 1;
            } else if (boost::algorithm::iequals(value, "ptr")) {
                productType_ = 2;
            } else {
                productType_ = 0;
            }
            productTypeGiven_ = true;
            break;
        case OPTION_MODE:
            if (boost::algorithm::iequals(value, "launcher")) {
                mode_ = 0;
                modeGiven_ = true;
            } else if (boost::algorithm::iequals(value, "setup")) {
                mode_ = 1;
                modeGiven_ = true;
            }
            break;
        case OPTION_CRASHDELAY:
            errorCode_ = 1;
            crashDelay_ = ParseOptionInteger(value);
            break;
        case OPTION_PROGRESS:
            progressStart_ = std::clamp(ParseOptionInteger(value), 0, 100);
            break;
        case OPTION_INVALID:
            break;
    }
}

std::string LaunchManager::NameForTests(const std::string& fallback) const {
    const std::string& processPath = locator_->GetProcessPath();
    if (processPath.empty()) return fallback;
    return Valdrex::File::GetFileName(processPath.c_str());
}

int32_t LaunchManager::GetProductType() const {
    if (productTypeGiven_) return productType_;
    const std::string name = NameForTests(locator_->GetApplicationPath());
    if (name.find("Beta") != std::string::npos) return 1;
    if (name.find("Public") != std::string::npos && name.find("Test") != std::string::npos) return 2;
    return 0;
}

void LaunchManager::SetOption(int32_t option, const std::string& value, bool set) {
    if (!set || option <= OPTION_INVALID || option >= kLaunchOptionCount) return;
    // The restart's own value always wins: an entry given earlier (in any
    // capitals) may hold what the argument list cannot carry, and leaving
    // it would drop the option the restart needs.
    EraseOption(option);
    options_.emplace(GetLaunchOptionName(option), value);
}

void LaunchManager::SetOption(int32_t option, const char* value, bool set) {
    SetOption(option, std::string(value != nullptr ? value : ""), set);
}

void LaunchManager::EraseOption(int32_t option) {
    if (option <= OPTION_INVALID || option >= kLaunchOptionCount) return;
    for (auto it = options_.begin(); it != options_.end();) {
        if (FindLaunchOption(it->first) == option) {
            untrustedFileOptions_.erase(it->first);
            it = options_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LaunchManager::AsksForElevatedRun() const {
    for (const auto& entry : options_) {
        if (FindLaunchOption(entry.first) == OPTION_ELEVATED) return true;
    }
    return false;
}

void LaunchManager::IgnoreUsersChoicesOfRootsWork() {
    const bool forAnother = elevatedRunPolicy_.actsForAnotherUser && elevatedRunPolicy_.actsForAnotherUser();
    if (!AsksForElevatedRun() && !forAnother) return;
    bool processPathIgnored = false;
    for (auto it = options_.begin(); it != options_.end();) {
        const LaunchOption option = FindLaunchOption(it->first);
        if (!IsUsersChoiceOfRootsWork(option)) {
            ++it;
            continue;
        }
        ignoredOptions_.push_back(IsNamedAlone(option) || it->second.empty() ? it->first
                                                                            : it->first + "=" + it->second);
        processPathIgnored |= option == OPTION_PROCESSPATH;
        it = options_.erase(it);
    }
    // The program that started this one is unknown now, but it was started.
    if (processPathIgnored) SetOption(OPTION_SPAWNED, "", true);
}

void LaunchManager::BuildArgumentList(std::list<std::string>& out) const {
    const bool elevatedRun = AsksForElevatedRun();
    for (const auto& [name, value] : options_) {
        if (elevatedRun && untrustedFileOptions_.count(name) != 0) continue;
        // An elevated launch (also any launch by root) splits its arguments
        // at line feeds, so such an option would arrive as options of its
        // own making.
        if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) continue;
        // Standing alone, such an argument is read as a packed list: an
        // unknown "--elevated --agentdir" would come back as two known
        // options.
        if (IsPackedList(TrimOptionText(name))) continue;
        AppendArgument(out, name, value);
    }
}

std::list<std::string> LaunchManager::GetUnknownOptionArguments() const {
    std::list<std::string> out;
    for (const auto& [name, value] : unknownOptions_) {
        out.push_back(value.empty() ? name : name + "=" + value);
    }
    return out;
}

void LaunchManager::StartDebugCrashThread(int32_t delaySeconds) {
    Valdrex::Thread::StartDetached(&DebugCrashThreadMain,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(delaySeconds)),
                                   "Debug Crash Thread");
}

void SetDebugCrashHooks(const DebugCrashHooks* hooks) { g_crashHooks = hooks != nullptr ? hooks : &kRealCrashHooks; }

int32_t DebugCrashThreadMain(void* delaySeconds) {
    const int64_t seconds = static_cast<int64_t>(reinterpret_cast<intptr_t>(delaySeconds));
    const int64_t milliseconds = seconds <= 0 ? 0 : seconds * 1000;
    const DebugCrashHooks* hooks = g_crashHooks.load();
    hooks->sleepMilliseconds(static_cast<uint32_t>(
        milliseconds > int64_t{std::numeric_limits<uint32_t>::max()} ? std::numeric_limits<uint32_t>::max()
                                                                     : milliseconds));
    // abort raises SIGABRT, which the crash handler turns into a report; the
    // process ends in a defined way whether a handler is installed or not.
    hooks->crash();
    return 0;
}

}  // namespace Bootstrapper
