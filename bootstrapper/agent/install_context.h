// Bootstrapper::SimpleInstallContext: answers the agent's install form for
// the client. Answers the form leaves open (languages, folder, licence,
// tome) are filled in at once; a form that needs the user goes to the UI
// as an InstallFormInfo through a task posted to the controller. The
// user's answers (folder, shortcuts, confirmation) arrive on the UI thread;
// the agent driver's wait loop hands them to the agent client.
//
// The local request is written on three threads (UI, "Policy Handler
// Thread", Bootstrapper), so it is guarded by the context's mutex, and the
// agent client is only ever given a copy of it.
//
// The licence is accepted on the user's behalf whenever the form shows it
// unaccepted: the setup's own screens present the terms.
#pragma once

#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_manager.h"
#include "agent/payload/local_request_info.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "core/lock/event.h"
#include "core/util/run_control.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace Bootstrapper {

class SimpleInstallContext : public Agent::InstallContext {
public:
    SimpleInstallContext(Agent::AgentManager* manager, UiController* controller, const std::string& uid,
                         const std::string& patchUrl, const std::string& product, const std::string& locale,
                         const std::string& region, const std::string& location);
    ~SimpleInstallContext() override;

    const std::string& GetUid() override { return m_uid; }
    const std::string& GetPatchUrl() override { return m_patchUrl; }
    const std::string& GetProduct() override { return m_product; }
    const std::string& GetLocale() override { return m_locale; }
    const std::string& GetRegion() override { return m_region; }
    Agent::InstallType GetInstallType() override;
    void OnRegistered() override {}
    void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstallPending() override {}
    void OnInstallStarted() override;

    void SetInstallLocation(const std::string& path);
    void SetCreateShortcuts(bool create);
    void AddLanguage(const std::string& locale);
    // The user's confirmation: the answers become final, and stay final.
    void Confirm();

    // The answers as they stand (a copy).
    Agent::LocalRequestInfo Answers() const;
    // Fills the answers the form leaves open; true when that counts as a change.
    bool FillDefaults(const Agent::InstallForm& form);

    // The hand-over loop's side, on the Bootstrapper thread: at most `ms`,
    // and no longer than `stop` (the controller's quit) answers false.
    bool WaitSignal(uint32_t ms, const std::function<bool()>& stop = nullptr) {
        return Valdrex::RunControl::WaitForEvent(m_event, ms, stop) == Valdrex::RunControl::WaitEnd::kDone;
    }
    bool Started() const { return m_started.load(); }
    // Clears the changed flag; true when it was set.
    bool TakeChanged() { return m_changed.exchange(false); }
    // Hands a copy of the answers to the agent client; `refresh` first
    // drops `finalized` unless the user confirmed.
    void HandOver(bool refresh);

private:
    void MarkChanged();

    Agent::AgentManager* m_manager;
    UiController* m_controller;
    std::string m_uid, m_patchUrl, m_product, m_locale, m_region;
    std::atomic<bool> m_changed{false};
    std::atomic<bool> m_started{false};
    mutable std::mutex m_mutex;
    Agent::LocalRequestInfo m_request;  // guarded by m_mutex
    bool m_confirmed = false;           // guarded by m_mutex
    Valdrex::Lock::Event m_event;
};

// The form's folder as the UI shows it.
InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form);
// The install path without its folder name: the text before the separator
// that precedes the first occurrence of `folderName`; the whole path when
// it is not found or begins the path; the first character when it is found
// at position 1 or 2.
std::string ParentLocation(const std::string& installPath, const std::string& folderName);
// Where the client goes when the agent names no folder: the user's
// application-data folder joined with "Halcyra" (~/.local/share/Halcyra).
std::string DefaultInstallFolder();
// Free bytes on the volume of `path` or its nearest existing parent; 0 when
// none exists.
uint64_t GetAvailableDiskSpace(const std::string& path);

}  // namespace Bootstrapper
