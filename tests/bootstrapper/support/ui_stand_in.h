// A controller for tests of the agent driver: posted tasks run on a thread
// of its own (the UI thread), where the test may answer the install form;
// progress, busy notes, forms and requested states are written down.
#pragma once

#include "bootstrapper/ui_link/ui_controller.h"
#include "core/util/run_control.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace BootstrapperTesting {

using Bootstrapper::InstallFormInfo;

// Runs posted tasks on a thread of its own (the UI thread) and lets the
// test answer the install form there.
class UiStandIn : public Bootstrapper::UiController {
public:
    UiStandIn() : m_thread([this] { Loop(); }) {}
    ~UiStandIn() override {
        m_stop.store(true);
        m_thread.join();
    }
    Valdrex::RunControl::QuitFlag quit;
    std::atomic<bool> done{false};
    std::function<void(const InstallFormInfo&)> onForm;

    Bootstrapper::ProgressZone GetProgressZone() override { return Bootstrapper::ZONE_VERSIONCHECK; }
    void SetProgress(Bootstrapper::ProgressZone zone, float fraction) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        progress.emplace_back(zone, fraction);
    }
    void SetError(const std::string& code, const std::string&) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        errors.push_back(code);
    }
    void SetWaitingForAgent(bool waiting) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        waits.push_back(waiting);
    }
    void SetWaitingForServer(bool) override {}
    void SetDownloadingAgain(bool) override {}
    void PostTask(std::function<void()> task) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    void UpdateInstallForm(const InstallFormInfo& info) override {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            forms.push_back(info);
        }
        if (onForm) onForm(info);
    }
    void RequestUiState(Bootstrapper::UiState state) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        states.push_back(state);
    }
    bool IsQuitRequested() override { return quit.load(); }
    void SetDone() override { done.store(true); }
    void SetHold() override {}
    float GetProgress() override { return 0; }
    void StartProgressAt(float) override {}

    template <class T>
    T Copy(const T& field) {
        std::lock_guard<std::mutex> hold(m_mutex);
        return field;
    }
    std::vector<std::pair<Bootstrapper::ProgressZone, float>> progress;
    std::vector<bool> waits;
    std::vector<InstallFormInfo> forms;
    std::vector<Bootstrapper::UiState> states;
    std::vector<std::string> errors;

private:
    void Loop() {
        while (!m_stop.load()) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                tasks.swap(m_tasks);
            }
            for (auto& task : tasks) task();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace BootstrapperTesting
