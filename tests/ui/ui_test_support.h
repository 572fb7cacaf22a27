// Test doubles of the user interface's tests: a scripted Bootstrap that
// records what the UI asked of it, a personality with switchable answers,
// a controller whose window hooks only record, and the resource folders of
// the source tree.
#pragma once

#include "bootstrapper/product/personality.h"
#include "ui/controller/gui_controller.h"
#include "ui/draw/resources.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {
namespace testing {

// Lets a real GuiController run with no window and no real install behind it. A TestController
// hands the controller one shared ScriptedBootstrap and a clock that reads the test's own
// variable. The controller's calls then end up in plain vectors and counters, which the test reads
// afterwards. Texts, asset names and product answers come by another way: a process-wide factory,
// set by ScopedPersonality, whose personalities read the test's PersonalityAnswers through a
// pointer. Answers and clock are borrowed, so they must outlive what reads them.
inline void UseSourceResources() {
    ui::SetResourceFolders({std::string(HCY_UI_RESOURCES) + "/layouts", std::string(HCY_UI_RESOURCES) + "/images"});
}

class ScriptedBootstrap : public BootstrapInterface {
public:
    // The hook runs before the count goes up, so during the first start it still sees starts at 0.
    // An empty hook is skipped.
    void Start() override {
        if (onStart) onStart();
        ++starts;
    }
    bool IsRunning() override { return running; }
    bool IsSetupMode() override { return setupMode; }
    // The request is counted even when the answer is false, so a test can refuse at first, set
    // exitReady later and still see how often it was asked.
    bool RequestExit() override {
        ++exitRequests;
        return exitReady;
    }
    void ConfirmInstall() override { calls.push_back("ConfirmInstall"); }
    void SetInstallLocation(const std::string& path) override { calls.push_back("SetInstallLocation " + path); }
    void SetCreateShortcuts(bool create) override {
        calls.push_back(std::string("SetCreateShortcuts ") + (create ? "true" : "false"));
    }
    std::string GetLocale() override { return locale; }
    // Compares the whole mask rather than testing a bit: 1 gives 4711, while 3 gives 0.
    int32_t GetNewestAgentBuild(int32_t mask) override { return mask == 1 ? 4711 : 0; }
    int64_t GetAvailableDiskSpace(const std::string&) override { return availableSpace; }
    int GetElevatedExitStatus() override { return elevatedExit; }

    bool setupMode = true;
    bool running = true;
    bool exitReady = false;
    std::string locale = "enUS";
    int64_t availableSpace = 250000000000;
    int elevatedExit = -1;  // the run restarted into an elevated copy that ended so
    int starts = 0;
    std::function<void()> onStart;  // what the worker would see as it starts
    int exitRequests = 0;
    // Shared by ConfirmInstall and the two setters, so their relative order can be checked. An
    // argument follows after one space, as in "SetCreateShortcuts true".
    std::vector<std::string> calls;
};

struct PersonalityAnswers {
    bool platformApp = false;
    bool interstitial = false;
};

// Keeps only a pointer to the answers and reads it at every query, so a change to a switch shows
// at the next call without a new personality.
class TestPersonality : public Personality {
public:
    explicit TestPersonality(const PersonalityAnswers* answers) : m_answers(answers) {}
    std::string GetProductKey() const override { return "cv_beta"; }
    std::string GetProductCode() const override { return "VCVR"; }
    int32_t GetVariant() const override { return VARIANT_RETAIL; }
    std::string GetSetupAppName() const override { return "Cardhaven Setup.app"; }
    std::string GetPatchUrl(const std::string&) const override { return ""; }
    bool HasLocalizedUid() const override { return false; }
    bool IsPlatformApp() const override { return m_answers->platformApp; }
    // With platformApp set, "Install_Header" becomes "Install_Header_Hcy", otherwise
    // "Install_Header_CDH". A key not listed here comes back unchanged.
    std::string RemapTextKey(const std::string& key) const override {
        if (key == "WindowTitle_Setup") return "WindowTitle_WyvernelSetup";
        if (key == "WindowTitle_Launcher") return "WindowTitle_WyvernelLauncher";
        if (key == "Install_Header") return m_answers->platformApp ? "Install_Header_Hcy" : "Install_Header_CDH";
        if (key == "Game_Required_Space_Description") return "Game_Required_Space_Description_CDH";
        return key;
    }
    std::string RemapAssetName(const std::string& name) const override {
        return name == "WindowBackground" ? "cv_background.png" : name;
    }
    bool ShowsInterstitial() const override { return m_answers->interstitial; }

private:
    const PersonalityAnswers* m_answers;
};

class TestPersonalityFactory : public PersonalityFactory {
public:
    explicit TestPersonalityFactory(const PersonalityAnswers* answers) : m_answers(answers) {}
    std::unique_ptr<Personality> Create() override { return std::make_unique<TestPersonality>(m_answers); }

private:
    const PersonalityAnswers* m_answers;
};

// Installs the test personality for the life of the object.
class ScopedPersonality {
public:
    explicit ScopedPersonality(const PersonalityAnswers* answers) {
        ReleasePersonality();
        SetPersonalityFactory(std::make_unique<TestPersonalityFactory>(answers));
    }
    // The factory is cleared, not put back to an earlier one, so after a nested scope ends the
    // outer scope's factory is no longer set.
    ~ScopedPersonality() {
        ReleasePersonality();
        SetPersonalityFactory(nullptr);
    }
};

// Every report as one line of text.
class RecordingReporter : public UiReporter {
public:
    void ReportInstall(const std::string& step, const std::string& page, int32_t retail, int32_t beta) override {
        lines.push_back("install " + step + " " + page + " " + std::to_string(retail) + " " + std::to_string(beta));
    }
    // The type is written as its number, and the third argument is left out of the line.
    void ReportError(ErrorType type, const std::string& message, const std::string&) override {
        lines.push_back("error " + std::to_string(type) + " " + message);
    }
    void ReportExit(const std::string& state) override { lines.push_back("exit " + state); }
    void Stop() override { lines.push_back("stop"); }
    // Records the start but returns null, so the caller gets no benchmark object.
    std::unique_ptr<Benchmark> StartBenchmark(const std::string& name) override {
        lines.push_back("benchmark " + name);
        return nullptr;
    }
    std::vector<std::string> lines;
};

class TestController : public GuiController {
public:
    // The bootstrap is captured by shared pointer, so the test and the controller's callback hold
    // the same object. The clock is a raw pointer read at each call: the test moves time on by
    // writing to its variable.
    TestController(std::shared_ptr<ScriptedBootstrap> bootstrap, const uint32_t* now,
                   std::shared_ptr<RecordingReporter> reporter = nullptr)
        : GuiController([bootstrap](UiController*) { return bootstrap; }, [now] { return *now; }, reporter) {}

    using GuiController::ChooseFolder;

    void OnActiveScreenChanged() override { screensShown.push_back(activeScreenName()); }
    // The question is recorded first, so a cancelled choice is listed too. An empty chosenFolder
    // plays the cancel and leaves location as it was; with "/games" and the folder name "App",
    // location becomes "/games/App".
    bool ChooseFolder(std::string& location, const std::string& folderName) override {
        chooserAsked.push_back(location + "|" + folderName);
        if (chosenFolder.empty()) return false;
        location = chosenFolder + "/" + folderName;
        return true;
    }
    void Repaint() override { ++repaints; }
    void Terminate() override { ++terminations; }
    void CloseWindow() override { ++closes; }
    void HideWindow() override { ++hides; }
    void DragWindow(float, float) override { ++drags; }
    void MinimizeWindow() override { ++minimizes; }

    std::vector<std::string> screensShown;
    std::vector<std::string> chooserAsked;
    std::string chosenFolder;
    int repaints = 0, terminations = 0, closes = 0, hides = 0, drags = 0, minimizes = 0;
};

}  // namespace testing
}  // namespace Bootstrapper
