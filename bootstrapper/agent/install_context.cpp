/*
 * Collects the answers to the agent's install form in m_request and passes copies of them to the
 * agent. Setters and incoming forms change the request under m_mutex and then signal m_event; the
 * Bootstrapper thread, waiting in AgentManager::WaitForInstallConfiguration, responds by calling
 * HandOver. A form that leaves nothing to fill in goes to the controller as a posted task instead.
 * The free functions at the end derive the form's texts, the default folder and the free disk
 * space.
 */
#include "bootstrapper/agent/install_context.h"

#include "agent/payload/install_form.h"
#include "core/file/file_api.h"
#include "core/string/string_compare.h"
#include "platform/folders.h"

#include <algorithm>

namespace Bootstrapper {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
    return Valdrex::String::EqualsNoCaseNullSafe(a.c_str(), b.c_str());
}

}  // namespace

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* manager, UiController* controller,
                                           const std::string& uid, const std::string& patchUrl,
                                           const std::string& product, const std::string& locale,
                                           const std::string& region, const std::string& location)
    : m_manager(manager),
      m_controller(controller),
      m_uid(uid),
      m_patchUrl(patchUrl),
      m_product(product),
      m_locale(locale),
      m_region(region) {
    Valdrex::Lock::CreateEvent(m_event);
    m_request.shortcut = "all";
    // A location selects the disk tome and becomes its value; without one the tome is a torrent.
    if (!location.empty()) {
        m_request.tomeKind = Agent::INSTALL_TYPE_DISK;
        m_request.tomeValue = location;
    } else {
        m_request.tomeKind = Agent::INSTALL_TYPE_TORRENT;
    }
}

SimpleInstallContext::~SimpleInstallContext() { Valdrex::Lock::CloseEvent(m_event); }

Agent::InstallType SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return static_cast<Agent::InstallType>(m_request.tomeKind);
}

// The flag is set before the signal, so the woken thread finds it.
void SimpleInstallContext::MarkChanged() {
    m_changed.store(true);
    Valdrex::Lock::SignalEvent(m_event);
}

void SimpleInstallContext::SetInstallLocation(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The same folder, upper and lower case aside, raises no signal and so causes no
        // hand-over.
        if (SameNoCase(m_request.gameDir, path)) return;
        m_request.gameDir = path;
    }
    MarkChanged();
}

void SimpleInstallContext::SetCreateShortcuts(bool create) {
    const std::string value = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (SameNoCase(m_request.shortcut, value)) return;
        m_request.shortcut = value;
    }
    MarkChanged();
}

// The first language added also becomes the primary one, and repeats are dropped. No change is
// signalled.
void SimpleInstallContext::AddLanguage(const std::string& locale) {
    std::lock_guard<std::mutex> hold(m_mutex);
    for (const std::string& language : m_request.languages)
        if (SameNoCase(language, locale)) return;
    m_request.languages.push_back(locale);
    if (m_request.primaryLanguage.empty()) m_request.primaryLanguage = locale;
}

void SimpleInstallContext::Confirm() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // finalized is sent to the agent and a refresh may withdraw it; m_confirmed remembers the
        // user's decision and prevents that.
        m_request.finalized = true;
        m_confirmed = true;
    }
    MarkChanged();
}

Agent::LocalRequestInfo SimpleInstallContext::Answers() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_request;
}

// Returns true when the form lacks an answer that the request can give, even if the request had it
// already, so that it is handed over again. Languages and folder chosen earlier are kept.
bool SimpleInstallContext::FillDefaults(const Agent::InstallForm& form) {
    std::lock_guard<std::mutex> hold(m_mutex);
    bool changed = false;
    const Agent::InstallForm::LanguageInfo& languages = form.languageInfo;
    if (languages.languages.empty() && !languages.defaults.empty()) {
        if (m_request.languages.empty()) {
            m_request.languages = languages.defaults;
            m_request.primaryLanguage = languages.defaults.front();
        }
        changed = true;
    }
    const Agent::InstallForm::GameDirInfo& dir = form.gameDirInfo;
    if (dir.gameDir.empty()) {
        if (m_request.gameDir.empty()) {
            // Without a default folder from the agent the answer would be a
            // bare folder name, relative to wherever the agent runs.
            std::string parent = dir.defaultDir;
            if (parent.empty()) {
                const std::string fallback = DefaultInstallFolder();
                // Keeps everything up to the last slash: "/Data/Halcyra" gives "/Data/". With an
                // empty fallback the search finds nothing, npos + 1 wraps to 0 and the parent
                // stays empty.
                parent = fallback.substr(0, fallback.find_last_of('/') + 1);
            }
            m_request.gameDir = parent + (dir.dirName.empty() && dir.defaultDir.empty() ? "Halcyra" : dir.dirName);
        }
        changed = true;
    }
    if (!form.eulaInfo.accepted) {
        m_request.eulaAccepted = true;
        changed = true;
    }
    if (!form.tomeInfo.tomeTorrent.empty()) {
        m_request.tomeKind = Agent::INSTALL_TYPE_TORRENT;
        m_request.tomeValue = form.tomeInfo.tomeTorrent;
    }
    return changed;
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    if (FillDefaults(*form)) {
        MarkChanged();
        return;
    }
    const InstallFormInfo info = MakeInstallFormInfo(*form);
    UiController* controller = m_controller;
    // The task runs later, so it carries its own copy of the form's data and the controller
    // pointer, and needs neither the form nor this context.
    controller->PostTask([controller, info] { controller->UpdateInstallForm(info); });
}

void SimpleInstallContext::OnInstallStarted() {
    UiController* controller = m_controller;
    controller->PostTask([controller] { controller->RequestUiState(UISTATE_RUNNING_INSTALL_PROGRESS); });
    m_started.store(true);
    Valdrex::Lock::SignalEvent(m_event);
}

void SimpleInstallContext::HandOver(bool refresh) {
    Agent::Scoped<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // A refresh before the user has confirmed goes out as not final.
        if (refresh && !m_confirmed) m_request.finalized = false;
        copy = new Agent::LocalRequestInfo(m_request);
    }
    // Called after the lock is released: m_mutex is not recursive, so a callback into this context
    // on the same thread would otherwise deadlock.
    m_manager->SetLocalRequestInfo(m_uid, copy);
}

// Cuts the path before the folder name: "/Games/Halcyra" has it at 7, and the first 6 characters
// give "/Games". For "/Halcyra" it is at 1, and the root "/" is kept. A name that is empty or not
// found returns the path unchanged.
std::string ParentLocation(const std::string& installPath, const std::string& folderName) {
    const size_t at = folderName.empty() ? std::string::npos : installPath.find(folderName);
    if (at == std::string::npos || at == 0) return installPath;
    if (at <= 2) return installPath.substr(0, 1);
    return installPath.substr(0, at - 1);
}

InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form) {
    InstallFormInfo info;
    info.installPath = form.gameDirInfo.gameDir;
    info.folderName = form.gameDirInfo.dirName;
    info.locationText = ParentLocation(info.installPath, info.folderName);
    info.requiredSpace = form.gameDirInfo.requiredSpace;
    info.noticeCode = static_cast<int32_t>(form.gameDirInfo.error);
    return info;
}

std::string DefaultInstallFolder() {
    std::string folder;
    if (!Platform::FindFolder(Platform::Folder::ApplicationSupport, false, &folder, nullptr) || folder.empty())
        return std::string();
    if (folder.back() != '/') folder += '/';
    return folder + "Halcyra";
}

// Climbs to the nearest existing folder, since the install folder may not exist yet:
// "/Games/New/Sub" becomes "/Games/New", then "/Games". A relative path with no existing part ends
// empty and gives 0.
uint64_t GetAvailableDiskSpace(const std::string& path) {
    std::string probe = path.substr(0, std::min<size_t>(path.size(), 1023));
    while (!probe.empty() && !Valdrex::File::IsDirectory(probe.c_str())) {
        const size_t slash = probe.find_last_of('/');
        probe = slash == std::string::npos ? std::string() : probe.substr(0, slash + 1);
        if (probe.size() > 1 && probe.back() == '/') probe.pop_back();
        else if (probe == "/") break;
    }
    if (probe.empty()) return 0;
    if (probe.back() != '/') probe += '/';
    return Valdrex::File::GetFreeSpace(probe.c_str());
}

}  // namespace Bootstrapper
