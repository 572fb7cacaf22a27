/*
 * Works out where a run finds its directories, archives, locale and product settings. The
 * constructor settles the application path and shared folder, then sets the default platform
 * directory, which sets the setup and agent directories in turn. Directory and URL setters let an
 * explicit value win over a default; they belong before the first getter. Getters build on one
 * another: the setup archive can supply the locale, the locale can become part of the uid, and the
 * uid names the product directory that holds the setup application.
 */
#include "bootstrapper/locator/locator.h"

#include <pcre.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bootstrapper/crash/crash_reporter_setup.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/helpers/versioned_app_finder.h"
#include "bootstrapper/locale/locale_code.h"
#include "bootstrapper/product/personality.h"
#include "core/file/app_environment.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/file/platform_tree.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/path_text.h"

namespace Bootstrapper {
namespace {

using Platform::JoinPath;

// The folder of `path`, so that it compares equal to the same folder built
// by a join.
std::string FolderOf(const std::string& path) { return Platform::ParentFolder(path, "/\\"); }

std::string NameOf(const std::string& path) { return Valdrex::File::GetFileName(path.c_str()); }

bool IsFile(const std::string& path) { return !path.empty() && Valdrex::File::IsRegularFile(path.c_str()); }

bool Exists(const std::string& path) {
    return !path.empty() && Valdrex::File::GetPathType(path.c_str()) != Valdrex::File::PATH_NONE;
}

// The whole file through the file stack; false when it is missing, cannot
// be read, or is larger than `maxBytes`. An empty file reads as ""; a
// missing one is not made.
bool ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string* out) {
    Valdrex::File::FileHandle* handle = nullptr;
    if (!Valdrex::File::Open(path.c_str(), Valdrex::File::OPEN_READ | Valdrex::File::OPEN_EXISTING, &handle)) {
        return false;
    }
    Valdrex::File::FileInfo info{};
    // The size is checked before reading, so that an oversized file is not loaded at all. The
    // length is checked again after ReadAll, because the file may have grown in between.
    bool ok = Valdrex::File::GetInfo(handle, &info) && info.size >= 0 &&
              static_cast<uint64_t>(info.size) <= maxBytes;
    if (ok && info.size == 0) {
        out->clear();
    } else if (ok) {
        char* buffer = nullptr;
        int64_t length = 0;
        ok = Valdrex::File::ReadAll(handle, &buffer, &length) && static_cast<uint64_t>(length) <= maxBytes;
        if (ok) out->assign(buffer, static_cast<size_t>(length));
        std::free(buffer);
    }
    Valdrex::File::Close(handle);
    return ok;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

Locator::Locator(LocatorEnvironment environment)
    : archives_(environment.archives ? environment.archives : std::make_shared<NoSetupArchiveReader>()),
      sharedDataFolder_(environment.sharedDataFolder),
      applicationPath_(environment.applicationPath) {
    // Read whole: a path cut or refused for its length would become an
    // empty path, and the program would run from the working directory
    // instead of refusing it (code 90).
    if (applicationPath_.empty()) Valdrex::App::GetBundlePath(&applicationPath_);
    programDirectory_ = FolderOf(applicationPath_);
    while (!programDirectory_.empty() &&
           (programDirectory_.back() == ' ' || programDirectory_.back() == '\t' || programDirectory_.back() == '\\')) {
        programDirectory_.pop_back();
    }
    bundlePath_ = applicationPath_;
    archives_->SetRepairDisabled(true);
    if (sharedDataFolder_.empty()) {
        char buffer[1024] = {};
        if (Valdrex::App::GetSharedDataFolder(buffer, sizeof buffer)) sharedDataFolder_ = buffer;
    }
    // This comes last because it needs the shared folder, and it passes false so that a
    // command-line directory can replace the default.
    SetPlatformDirectory(JoinPath(sharedDataFolder_, kPlatformFolderName), false);
}

Locator::~Locator() { CloseSetupArchive(); }

// Zeroing the handle makes a second call harmless. The location text is left alone, so callers
// that go on using the locator clear it themselves.
void Locator::CloseSetupArchive() {
    if (setupArchive_ != 0) archives_->CloseArchive(setupArchive_);
    setupArchive_ = 0;
    setupArchiveInTome_ = false;
}

// A default is refused once an explicit path is set, while a later explicit path still replaces
// it. The setup and agent directories follow as defaults: "/p" gives "/p/Setup" and "/p/Agent",
// unless either was itself set explicitly.
void Locator::SetPlatformDirectory(const std::string& path, bool explicitValue) {
    if (!explicitValue && platformDirectoryExplicit_) return;
    platformDirectory_ = path;
    platformDirectoryExplicit_ = explicitValue;
    // The tree whose group this run trusts for what it starts.
    Valdrex::File::PlatformTree::SetTopOfThisRun(path);
    SetSetupDirectory(JoinPath(path, "Setup"), false);
    SetAgentDirectory(JoinPath(path, "Agent"), false);
    agentArchivePath_.clear();
}

void Locator::SetSetupDirectory(const std::string& path, bool explicitValue) {
    if (!explicitValue && setupDirectoryExplicit_) return;
    setupDirectory_ = path;
    setupDirectoryExplicit_ = explicitValue;
    // These four all derive from the setup directory, the build being read from the application
    // below it, so the next getters compute them afresh.
    productDataDirectory_.clear();
    setupAppPath_.clear();
    setupArchivePath_.clear();
    installedSetupBuild_ = -1;
}

// A refused default does not return early here: the agent application path is rebuilt from
// whichever directory is kept. Each accepted directory registers the crash reporter again, the
// constructor's default included.
void Locator::SetAgentDirectory(const std::string& path, bool explicitValue) {
    if (explicitValue || !agentDirectoryExplicit_) {
        agentDirectory_ = path;
        agentDirectoryExplicit_ = explicitValue;
        agentArchivePath_.clear();
        // The error reporter may live in the agent directory.
        RegisterCrashReporter(agentDirectory_, std::to_string(GetRunningBuild()));
    }
    agentAppPath_ = JoinPath(agentDirectory_, std::string("Agent.") + GetAppBundleExtension());
}

void Locator::SetPatchUrl(const std::string& url, bool explicitValue) {
    if (!explicitValue && patchUrlExplicit_) return;
    patchUrl_ = url;
    patchUrlExplicit_ = explicitValue;
}

void Locator::SetLocale(const std::string& code) {
    // The locale ends up in paths, URLs and command lines.
    if (!IsLocaleCode(code) || code == locale_) return;
    locale_ = code;
    localeExplicit_ = true;
    uid_.clear();
    if (!patchUrlExplicit_) patchUrl_.clear();
}

// Moves the base directory, so what was looked up from there is dropped: a locale that was read
// rather than set, the uid, a default patch URL, the found tome and the open setup archive. An
// empty path switches back to the program's own folder.
void Locator::SetProcessPath(const std::string& path) {
    processPath_ = path;
    processDirectory_ = path.empty() ? std::string() : FolderOf(path);
    processName_ = path.empty() ? std::string() : NameOf(path);
    if (!localeExplicit_) locale_.clear();
    uid_.clear();
    if (!patchUrlExplicit_) patchUrl_.clear();
    foundTomePath_.clear();
    foundTomeKnown_ = false;
    CloseSetupArchive();
    setupArchiveLocation_.clear();
}

void Locator::SetInstallerTomePath(const std::string& path) {
    tomePath_ = path;
    majorInstallVersion_.clear();
}

const std::string& Locator::BaseDirectory() const {
    return processPath_.empty() ? programDirectory_ : processDirectory_;
}

std::string Locator::GetLocaleFilePath() const { return JoinPath(BaseDirectory(), kLocaleFileName); }

const std::string& Locator::GetLocale() {
    if (!locale_.empty()) return locale_;
    std::string locale = kDefaultLocale;
    const std::string file = GetLocaleFilePath();
    // An existing file settles the question even when its content is refused; the archive is asked
    // only if there is no file. A file holding "deDE" and a line feed has five bytes, over the
    // limit of four, so the result is "enUS".
    if (Exists(file)) {
        std::string text;
        if (ReadWholeFile(file, 4, &text) && text.size() == 4 && IsLocaleCode(text)) locale = text;
    } else if (const ArchiveHandle archive = GetSetupArchive()) {
        std::string text;
        if (archives_->LoadFile(archive, kLocaleFileName, kMaxLocatorFileBytes, &text)) {
            // An entry padded with zero bytes still works: "deDE" followed by zeros is cut to four
            // letters before the test.
            text.resize(std::strlen(text.c_str()));  // up to the first zero byte
            if (IsLocaleCode(text)) locale = text;
        }
    }
    locale_ = locale;
    return locale_;
}

// Without a personality the result is empty and nothing is kept, so a later call tries again.
// Lower-casing comes after joining: a localised key "Abc" with "enUS" gives "abc_enus".
const std::string& Locator::GetUid() {
    if (!uid_.empty()) return uid_;
    const Personality* personality = GetPersonality();
    if (personality == nullptr) return uid_;
    std::string uid = personality->GetProductKey();
    if (personality->HasLocalizedUid()) uid += "_" + GetLocale();
    uid_ = Lower(uid);
    return uid_;
}

const std::string& Locator::GetProductDataDirectory() {
    if (productDataDirectory_.empty()) productDataDirectory_ = JoinPath(setupDirectory_, GetUid());
    return productDataDirectory_;
}

const std::string& Locator::GetSetupAppPath() {
    if (setupAppPath_.empty()) {
        const Personality* personality = GetPersonality();
        if (personality != nullptr) setupAppPath_ = JoinPath(GetProductDataDirectory(), personality->GetSetupAppName());
    }
    return setupAppPath_;
}

const std::string& Locator::GetSetupArchivePath() {
    if (setupArchivePath_.empty()) setupArchivePath_ = JoinPath(GetProductDataDirectory(), kSetupArchiveName);
    return setupArchivePath_;
}

const std::string& Locator::GetAgentArchivePath() {
    if (agentArchivePath_.empty()) agentArchivePath_ = JoinPath(agentDirectory_, kSetupArchiveName);
    return agentArchivePath_;
}

int32_t Locator::GetInstalledSetupVersion() {
    // A negative value means not read yet. A missing or unreadable application is kept as 0, so
    // the bundle is not read again until ForgetInstalledSetupVersion or a new setup directory
    // resets it.
    if (installedSetupBuild_ < 0) {
        int32_t version[4] = {0, 0, 0, 0};
        const std::string& app = GetSetupAppPath();
        installedSetupBuild_ = !app.empty() && GetAppBundleVersion(app, version) ? version[3] : 0;
    }
    return installedSetupBuild_;
}

const std::string& Locator::GetPatchUrl() {
    // A URL set explicitly to the empty text stays empty instead of being replaced by the
    // personality's.
    if (patchUrl_.empty() && !patchUrlExplicit_) {
        if (const Personality* personality = GetPersonality()) patchUrl_ = personality->GetPatchUrl(GetLocale());
    }
    return patchUrl_;
}

int32_t Locator::GetNewestAgentBuild(int32_t variantMask) {
    if (!Exists(agentAppPath_)) return -1;
    VersionedAppFinder finder(variantMask);
    finder.Search(agentAppPath_.c_str());
    return finder.Found() ? finder.GetBuild() : 0;
}

std::vector<PermissionCheckPath> Locator::GetPermissionCheckPaths() const {
    return {{platformDirectory_, -1}, {JoinPath(sharedDataFolder_, "Valdrex"), 2}};
}

bool Locator::FindInstallerTome(std::string* path, const std::string& folder, int32_t* kind) {
    path->clear();
    *kind = TOME_NONE;
    // The array order is the preference, VLQE before VLQ; OpenSetupVLQFromInstallerTome tries them
    // the other way round.
    const std::pair<const char*, int32_t> candidates[] = {{kTomeNameExtended, TOME_VLQE}, {kTomeName, TOME_VLQ}};
    for (const auto& [name, candidateKind] : candidates) {
        const std::string candidate = JoinPath(folder, name);
        if (IsFile(candidate)) {
            *path = candidate;
            *kind = candidateKind;
            return true;
        }
    }
    return false;
}

// Settles kind and missing flag once. A given path takes its kind from its name alone, ignoring
// case, even when no file is there. Otherwise the base directory is searched: a hit is stored in
// tomePath_, so GetInstallerTomePath then returns it directly, and a miss leaves the kind at
// TOME_NONE.
void Locator::DetectInstallerTome() {
    if (tomeDetected_) return;
    tomeDetected_ = true;
    tomeKind_ = TOME_VLQ;
    tomeMissing_ = 1;
    if (!tomePath_.empty()) {
        if (IsFile(tomePath_)) tomeMissing_ = 0;
        tomeKind_ = strcasecmp(NameOf(tomePath_).c_str(), kTomeNameExtended) == 0 ? TOME_VLQE : TOME_VLQ;
    } else if (FindInstallerTome(&tomePath_, BaseDirectory(), &tomeKind_)) {
        tomeMissing_ = 0;
    }
}

int32_t Locator::GetInstallerTomeKind() {
    DetectInstallerTome();
    return tomeKind_;
}

bool Locator::IsInstallerTomeMissing() {
    DetectInstallerTome();
    return tomeMissing_ != 0;
}

const std::string& Locator::FindInstallerTomePath() {
    // The separate flag lets a failed search be remembered too, since an empty path alone could
    // also mean not searched yet.
    if (!foundTomeKnown_) {
        foundTomeKnown_ = true;
        if (IsFile(tomePath_)) {
            foundTomePath_ = tomePath_;
        } else {
            int32_t kind = 0;
            FindInstallerTome(&foundTomePath_, BaseDirectory(), &kind);
        }
    }
    return foundTomePath_;
}

std::string Locator::GetInstallerTomePath() { return tomePath_.empty() ? FindInstallerTomePath() : tomePath_; }

const std::string& Locator::GetMajorInstallVersion() {
    if (!majorInstallVersion_.empty()) return majorInstallVersion_;
    const std::string tome = GetInstallerTomePath();
    if (tome.empty()) return majorInstallVersion_;
    std::string text;
    if (!ReadWholeFile(JoinPath(FolderOf(tome), kTomeTextFileName), kMaxLocatorFileBytes, &text)) {
        return majorInstallVersion_;
    }
    const char* error = nullptr;
    int errorOffset = 0;
    // The first place naming either key wins, in any letter case and with blanks allowed round the
    // equals sign: "MajorInstallVer = 3" gives "3".
    pcre* pattern = pcre_compile("(expansion|majorinstallver)\\s*=\\s*(.*)", PCRE_CASELESS, &error, &errorOffset,
                                 nullptr);
    if (pattern == nullptr) return majorInstallVersion_;
    // pcre wants three ints for each captured pair: nine cover the whole match and two groups, the
    // last three being its workspace. The value is group 2, from groups[4] up to groups[5].
    int groups[9];
    const int matched = pcre_exec(pattern, nullptr, text.data(), static_cast<int>(text.size()), 0, 0, groups, 9);
    if (matched >= 3 && groups[4] >= 0) {
        std::string value = text.substr(static_cast<size_t>(groups[4]), static_cast<size_t>(groups[5] - groups[4]));
        // "." stops at a line feed only; a text written with CR LF would
        // hand the client a carriage return.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        majorInstallVersion_ = value;
    }
    pcre_free(pattern);
    return majorInstallVersion_;
}

// Handle and location are set together and only on success, so a refused candidate changes
// nothing. Call it with no archive held, since an older handle is not closed here.
bool Locator::TryOpenArchive(const std::string& candidate) {
    ArchiveHandle handle = 0;
    if (!archives_->OpenArchive(candidate, &handle) || handle == 0) return false;
    setupArchive_ = handle;
    setupArchiveLocation_ = candidate;
    return true;
}

bool Locator::OpenSetupArchiveBeside(const std::string& path) {
    if (TryOpenArchive(JoinPath(FolderOf(path), kSetupArchiveName))) return true;
    return TryOpenArchive(GetBundleResourcePath(path, kSetupArchiveName));
}

namespace {

// An open archive, closed when the holder goes.
class HeldArchive {
public:
    explicit HeldArchive(SetupArchiveReader& archives) : archives_(archives) {}
    ~HeldArchive() {
        if (handle_ != 0) archives_.CloseArchive(handle_);
    }
    // A copy would close the same handle a second time.
    HeldArchive(const HeldArchive&) = delete;
    HeldArchive& operator=(const HeldArchive&) = delete;
    ArchiveHandle* Out() { return &handle_; }
    ArchiveHandle Get() const { return handle_; }

private:
    SetupArchiveReader& archives_;
    ArchiveHandle handle_ = 0;
};

}  // namespace

ArchiveHandle OpenSetupVLQFromInstallerTome(SetupArchiveReader& archives, const std::string& folder) {
    for (const char* name : {kTomeName, kTomeNameExtended}) {
        const std::string tome = JoinPath(folder, name);
        if (!IsFile(tome)) continue;
        // Closes the tome at the end of this round, whether that is a continue or the return, so
        // only the inner archive outlives the call.
        HeldArchive outer(archives);
        if (!archives.OpenArchive(tome, outer.Out()) || outer.Get() == 0) continue;
        ArchiveHandle inner = 0;
        if (!archives.OpenNestedArchive(outer.Get(), kSetupArchiveName, &inner) || inner == 0) continue;
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
            << "Setup archive (" << kSetupArchiveName << ") opened from within " << tome;
        return inner;
    }
    return 0;
}

ArchiveHandle Locator::GetSetupArchive() {
    // A handle is reused only with a location or the tome flag beside it. A failed search leaves 0
    // and is not remembered, so the next call searches again.
    if (setupArchive_ != 0 && (!setupArchiveLocation_.empty() || setupArchiveInTome_)) return setupArchive_;
    CloseSetupArchive();
    setupArchiveLocation_.clear();
    if (!processPath_.empty()) {
        // The starting process is tried first: its folder, its bundle, then a tome in its folder.
        // Only if these fail is this application tried, and then without looking into a tome.
        if (!OpenSetupArchiveBeside(processPath_)) {
            // Kept and closed like the others, though no location is
            // reported for it.
            setupArchive_ = OpenSetupVLQFromInstallerTome(*archives_, processDirectory_);
            setupArchiveInTome_ = setupArchive_ != 0;
        }
        if (setupArchive_ == 0) OpenSetupArchiveBeside(applicationPath_);
    } else {
        OpenSetupArchiveBeside(applicationPath_);
    }
    // An archive from the tome has no location here and was already logged by
    // OpenSetupVLQFromInstallerTome.
    if (!setupArchiveLocation_.empty()) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
            << "Setup archive (" << kSetupArchiveName << ") opened at " << setupArchiveLocation_;
    }
    return setupArchive_;
}

bool Locator::SetupArchiveContainsPlatform() {
    // Asking may open the archive, which then stays held for later calls.
    const ArchiveHandle archive = GetSetupArchive();
    return archive != 0 && archives_->HasEntriesBelow(archive, kPlatformFolderName);
}

}  // namespace Bootstrapper
