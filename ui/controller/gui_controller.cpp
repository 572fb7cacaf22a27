/*
 * Drives the installer's screens with a state machine that advances on each call of Process. The
 * bootstrap is created with a pointer to this object; progress, errors and waiting marks are
 * recorded under m_mutex and picked up by the next tick. A tick applies a requested state, lets
 * quit, error and completion move the state on, runs posted tasks, then refreshes the status text
 * and the active screen's widgets. Entering a state selects its screen and sends its report, and
 * clicks on the screens call back into the bootstrap.
 */
#include "ui/controller/gui_controller.h"

#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/locale/locale_code.h"
#include "bootstrapper/product/personality.h"
#include "core/hash/hash_fnv.h"
#include "core/string/string_compare.h"
#include "core/time/time.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/settings.h"
#include "ui/draw/resources.h"
#include "ui/layout/screen_loader.h"
#include "ui/localization/localization_table.h"
#include "ui/localization/localized_formats.h"
#include "ui/widget/resolvers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Bootstrapper {

namespace {

constexpr int kLogInfo = 2;
constexpr int kLogDebug = 1;
constexpr uint32_t kLauncherShowDelayMs = 1500;
constexpr uint32_t kBootstrapQuitWaitMs = 1000;

// Wraps after about 49.7 days. Callers compare unsigned differences, which stay right across the
// wrap: from 4294967290 to 10 is 16 ms.
uint32_t MonotonicMs() { return static_cast<uint32_t>(Valdrex::Time::NowMilliseconds()); }

uint32_t NameHash(const std::string& name) {
    return Valdrex::Hash::FNV1a32(name.c_str(), Valdrex::Hash::kFNV32Basis);
}

// "{key}" with something between the braces.
bool IsBraced(const std::string& value, std::string* inner) {
    // "{}" has nothing inside and counts as plain text. On false, inner is left untouched.
    if (value.size() <= 2 || value.front() != '{' || value.back() != '}') return false;
    *inner = value.substr(1, value.size() - 2);
    return true;
}

// "{Installing_App}" is looked up as the key Installing_App, after the personality, if there is
// one, has had the chance to swap the key. Text without braces is shown as written.
std::string ResolveTextValue(const std::string& value) {
    std::string key;
    if (!IsBraced(value, &key)) return value;
    if (Personality* personality = GetPersonality()) key = personality->RemapTextKey(key);
    return Localize(key);
}

std::string ResolveAssetValue(const std::string& value) {
    std::string name;
    if (!IsBraced(value, &name)) return value;
    Personality* personality = GetPersonality();
    return personality != nullptr ? personality->RemapAssetName(name) : name;
}

std::recursive_mutex& ScreenLoadMutex() {
    // Allocated once and never deleted, so no thread can find the mutex destroyed while the
    // program exits.
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

// Toward zero like the cast, but the fraction comes unclamped from the
// worker: out of the int range (or NaN) the cast itself would be undefined.
int TruncatedPercent(float percent) {
    if (std::isnan(percent)) return 0;
    // 2147483520 is the largest float below 2^31; the int maximum itself has no float and would
    // round up out of range. Within the limits 42.9 gives 42.
    if (percent >= 2147483520.0f) return std::numeric_limits<int>::max();
    if (percent <= -2147483520.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(percent);
}

// Accepts null, so callers can pass a lookup's result straight in even when a layout lacks that
// layer.
void SetVisible(ui::Layer* layer, bool visible) {
    if (layer != nullptr) layer->visible = visible;
}

}  // namespace

// An empty clock or a null reporter is replaced by a default, so the other methods use both
// without a check.
GuiController::GuiController(const BootstrapFactory& makeBootstrap, Clock clock,
                             std::shared_ptr<UiReporter> reporter)
    : m_clock(clock ? std::move(clock) : Clock(MonotonicMs)),
      m_reporter(reporter ? std::move(reporter) : std::make_shared<UiReporter>()) {
    m_startTick = Now();
    // Network waits (a streamed chunk, a fail-over) end on the user's quit.
    Valdrex::RunControl::SetQuitFlag(&m_quit);
    // m_bootstrap is still null while the factory runs, so nothing called from inside it may rely
    // on that field.
    m_bootstrap = makeBootstrap(this);
    ui::SetTextResolver(ResolveTextValue);
    ui::SetAssetResolver(ResolveAssetValue);
    // In setup mode the bootstrap screen may come on the first tick. Otherwise a run that finishes
    // within the delay ends without ever reaching that screen.
    m_showDelay = m_bootstrap->IsSetupMode() ? 0 : kLauncherShowDelayMs;
    m_statusText = Localize("Initializing");
}

GuiController::~GuiController() {
    // Points into m_screens, so it is cleared before the screens are destroyed.
    m_activeScreen = nullptr;
    m_screens.clear();
    m_uiStateBenchmark.reset();
    // Joins the worker thread.
    m_bootstrap.reset();
    // Only after the worker has been joined, since its waits may read the flag until then.
    Valdrex::RunControl::SetQuitFlag(nullptr);
    m_heldInstallForm = nullptr;
}

void GuiController::Start() { m_bootstrap->Start(); }

// The order matters: the state machine must see a state requested since the last tick, and the
// widgets come last so they show what this tick decided.
void GuiController::Process() {
    if (m_requestedUiState != m_uiState) SetUiState(m_requestedUiState);
    RunStateMachine(Now());
    RunPostedTasks();
    UpdateStatusText();
    UpdateWidgets();
}

void GuiController::RunStateMachine(uint32_t now) {
    // The flags are read once, so the whole tick decides on one set of values even if another
    // thread changes them meanwhile.
    bool error = m_hasError.load();
    bool quit = m_quit.load();
    bool done = m_done.load();
    // The elevated copy takes over with a window of its own: this one goes
    // away while it runs, so the user sees one window and cannot end this
    // run behind it. An error brings it back on the error screen.
    if (m_hold.load() && m_uiState != UISTATE_RUNNING_INVISIBLE && m_uiState != UISTATE_RUNNING_ERROR &&
        m_uiState != UISTATE_SHUTDOWN) {
        SetUiState(UISTATE_RUNNING_INVISIBLE);
        HideWindow();
    }
    switch (m_uiState) {
        // Quit is not looked at here; error goes before done, and done before the delay. With a
        // start tick of 1000 and a delay of 1500, the bootstrap screen comes on the first tick at
        // 2500 or later, unless the run is held.
        case UISTATE_RUNNING_INVISIBLE:
            if (error) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (done) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (!m_hold.load() && now - m_startTick >= m_showDelay) {
                SetUiState(UISTATE_RUNNING_BOOTSTRAP);
            }
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // After a quit the run has 1000 ms to end by itself: asked at 5000, it shuts down at
            // 5400 if done is set by then, otherwise at 6000.
            if (quit && now - m_quitTick >= kBootstrapQuitWaitMs) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (done) {
                SetUiState(UISTATE_SHUTDOWN);
            }
            break;
        // The done flag does not end these two states; only quit and error lead out of them here,
        // with quit first.
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
            if (quit) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUiState(UISTATE_RUNNING_ERROR);
            }
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (quit) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (done) {
                SetUiState(UISTATE_SHUTDOWN);
            }
            break;
        // The error stays on screen until the user quits, whether or not the run is done.
        case UISTATE_RUNNING_ERROR:
            if (quit) SetUiState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_SHUTDOWN:
            // Asked again on each tick until the bootstrap agrees, so Process has to keep being
            // called after the shutdown state is entered.
            if (m_bootstrap->RequestExit()) {
                HCY_LOG(hcy::log::MainSource(), kLogDebug) << "Bootstrapper is now ready to shutdown";
                Terminate();
            }
            break;
        default:
            if (quit) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUiState(UISTATE_RUNNING_ERROR);
            }
            break;
    }
}

void GuiController::RunPostedTasks() {
    // Moves the whole queue into a second list. A task that posts another one adds to the queue
    // and not to the list being walked.
    m_postedTasks.TakeAll(m_runningTasks);
    // No lock is held here: a task may post again (it runs next tick).
    for (auto& task : m_runningTasks) {
        // Calling an empty std::function would throw.
        if (task) task();
    }
    m_runningTasks.clear();
}

void GuiController::SetUiState(UiState state) {
    // Entering the current state again does nothing, so screen changes and reports happen once per
    // entry.
    if (state == m_uiState) return;
    // The new timer starts before the old one is destroyed by the swap and reset, so no time falls
    // between two states.
    std::unique_ptr<UiReporter::Benchmark> next = m_reporter->StartBenchmark(GetUiStateEnumName(state));
    m_uiStateBenchmark.swap(next);
    next.reset();
    HCY_LOG(hcy::log::MainSource(), kLogInfo) << "UI State changed to: " << GetUiStateEnumName(state);
    switch (state) {
        case UISTATE_RUNNING_BOOTSTRAP:
            SetActiveScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            SetActiveScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            SetActiveScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            SetActiveScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            SetActiveScreen("error");
            break;
        // The invisible and shutdown states keep the active screen. UpdateWidgets relies on this
        // to show the last progress on the install screen during shutdown.
        default:
            break;
    }
    m_uiState = state;
    // The request has to follow, or the next Process would find the old request different and
    // switch back.
    m_requestedUiState = state;
    switch (state) {
        case UISTATE_RUNNING_INSTALL_INIT:
            m_reporter->ReportInstall("install-landing", "/landing/", m_bootstrap->GetNewestAgentBuild(1),
                                      m_bootstrap->GetNewestAgentBuild(2));
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            m_reporter->ReportInstall("install-hcy", "/install/hcy/", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR: {
            std::string code;
            {
                // The code is copied under the lock and sent after it is released, so the reporter
                // does not hold up threads that want to set progress or errors.
                std::lock_guard<std::recursive_mutex> hold(m_mutex);
                code = m_errorCode;
            }
            m_reporter->ReportError(UiReporter::kErrorImpression, code, "");
            break;
        }
        case UISTATE_SHUTDOWN:
            m_reporter->Stop();
            break;
        default:
            break;
    }
}

// Loads a screen on first use and keeps it until the controller is destroyed. The map owns the
// screens through pointers, so a returned pointer stays valid when more screens are added. The
// lock covers the whole load, so two threads cannot load the same screen twice.
ui::Screen* GuiController::GetScreen(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(ScreenLoadMutex());
    auto found = m_screens.find(name);
    if (found != m_screens.end()) return found->second.get();
    auto screen = std::make_unique<ui::Screen>(name);
    ui::LoadScreen(*screen, ui::LoadLayoutText(name));
    BindActions(*screen);
    ui::Screen* result = screen.get();
    m_screens.emplace(name, std::move(screen));
    return result;
}

// Connects layers to methods by the hash of their action name. The widget kind must fit as well:
// "install" on a link binds nothing. The handlers capture this, so the screens must not outlive
// the controller.
void GuiController::BindActions(ui::Screen& screen) {
    static const uint32_t kInstall = NameHash("install"), kContinue = NameHash("continue_install"),
                          kExit = NameHash("exit"), kMinimize = NameHash("minimize"), kDrag = NameHash("drag"),
                          kChange = NameHash("change_hcy"), kLearnMore = NameHash("link_learn_more"),
                          kErrorLink = NameHash("click_error_link");
    for (const auto& layer : screen.layers()) {
        if (layer->action.empty()) continue;
        uint32_t action = NameHash(layer->action);
        auto* button = dynamic_cast<ui::Button*>(layer.get());
        auto* link = dynamic_cast<ui::Link*>(layer.get());
        auto* frame = dynamic_cast<ui::Frame*>(layer.get());
        if (button != nullptr) {
            if (action == kInstall) button->onClick = [this](ui::Button&) { OnInstall(); };
            if (action == kContinue) button->onClick = [this](ui::Button&) { OnContinueInstall(); };
            if (action == kExit) button->onClick = [this](ui::Button&) { CloseWindow(); };
            if (action == kMinimize) button->onClick = [this](ui::Button&) { MinimizeWindow(); };
        } else if (link != nullptr) {
            if (action == kChange) link->onClick = [this](ui::Link&) { OnChangeInstallFolder(); };
            if (action == kLearnMore) link->onClick = [this](ui::Link&) { OnLearnMore(); };
            if (action == kErrorLink) link->onClick = [this](ui::Link&) { OnErrorLink(); };
        } else if (frame != nullptr && action == kDrag) {
            frame->onDrag = [this](float x, float y) { DragWindow(x, y); };
        }
    }
}

bool GuiController::IsPlatformApp() const {
    Personality* personality = GetPersonality();
    return personality != nullptr && personality->IsPlatformApp();
}

void GuiController::SetActiveScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    if (name == "splash" || name == "install") {
        // The logo and the text header share the place: the platform app gets the header, anything
        // else the logo.
        SetVisible(screen->FindImage("install_logo"), !IsPlatformApp());
        SetVisible(screen->FindLabel("install_header"), IsPlatformApp());
    }
    if (name == "splash") {
        SetVisible(screen->FindLabel("hcy_shortcut_label"), false);
        if (ui::Checkbox* box = screen->FindCheckbox("hcy_shortcut_checkbox")) {
            box->visible = false;
            // Unchecked as well as hidden, because OnInstall reads the box without looking at its
            // visibility.
            box->checked = false;
        }
        if (ui::Label* space = screen->FindLabel("game_required_space_description")) {
            // Can only hide the label. If ApplyInstallForm has already hidden it in favour of a
            // notice, it stays hidden.
            space->visible = space->visible && !IsPlatformApp() && m_bootstrap->IsSetupMode();
        }
        bool korean = Valdrex::String::EqualsNoCaseNullSafe(GetLocalizationLocale(), "koKR");
        SetVisible(screen->FindLabel("uninstall_instructions_header"), korean);
        SetVisible(screen->FindImage("uninstall_instructions_border"), korean);
        ui::Label* description = screen->FindLabel("uninstall_instructions_description");
        SetVisible(description, korean);
        if (korean && description != nullptr) description->text = Localize("Uninstall_Description_OSX");
    }
    SetVisible(screen->FindButton("win_close_button"), false);
    SetVisible(screen->FindButton("win_minimize_button"), false);
    m_activeScreenName = name;
    m_activeScreen = screen;
    HCY_LOG(hcy::log::MainSource(), kLogInfo) << "Active screen changed: " << name;
    // Called after the name and the pointer are both set, so the hook finds the new screen in
    // place.
    OnActiveScreenChanged();
}

void GuiController::RequestQuit() {
    // Reported before anything changes, so it names the state in which the user quit.
    m_reporter->ReportExit(GetUiStateName(m_uiState));
    HCY_LOG(hcy::log::MainSource(), kLogDebug) << "The user has asked bootstrapper to quit";
    // Stored before the flag: once the state machine sees the quit, it measures the waiting time
    // from this tick.
    m_quitTick = Now();
    m_quit.store(true);
}

// Acts for the active screen: it closes the window on the error screen and starts the install on
// the splash screen, there only while the install button is enabled.
void GuiController::OnKeyDown() {
    if (m_activeScreen == nullptr) return;
    uint32_t name = NameHash(m_activeScreenName);
    if (name == NameHash("error")) {
        CloseWindow();
    } else if (name == NameHash("splash")) {
        ui::Button* button = m_activeScreen->FindButton("install_button");
        if (button != nullptr && button->state != ui::Button::kDisabled) OnInstall();
    }
}

// The first condition that holds wins: quit, then waiting for the agent, waiting for the server, a
// repeated download, and only then the progress zone. A zone without a text of its own leaves the
// previous status in place.
void GuiController::UpdateStatusText() {
    const char* key = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        if (m_quit.load()) {
            key = "Close_Waiting";
        } else if (m_waitingForAgent) {
            key = "Updating_Wait";
        } else if (m_waitingForServer) {
            key = "Downloading_Wait";
        } else if (m_downloadingAgain) {
            key = "Downloading_Again";
        } else {
            switch (m_progressZone) {
                case ZONE_VERSIONCHECK:
                    key = "Checking_Version";
                    break;
                case ZONE_DOWNLOADSETUP:
                case ZONE_EXTRACTSETUP:
                    key = "Downloading_Setup";
                    break;
                case ZONE_EXTRACTAGENT:
                case ZONE_UPDATEAGENT:
                    key = "Updating_Agent";
                    break;
                case ZONE_EXTRACTCLIENT:
                case ZONE_UPDATECLIENT:
                    key = "Updating_Client";
                    break;
                case ZONE_DONE:
                    key = "Launching_Client";
                    break;
                default:
                    break;
            }
        }
        if (key != nullptr) m_statusText = Localize(key);
    }
}

void GuiController::UpdateWidgets() {
    // Does not wait for the mutex: if another thread holds it, this tick skips the refresh and the
    // repaint, the window stays responsive and a later tick catches up.
    std::unique_lock<std::recursive_mutex> hold(m_mutex, std::try_to_lock);
    if (!hold.owns_lock()) return;
    if (m_activeScreenName == "bootstrap") {
        UpdateBootstrapScreen();
        LogShownProgress();
    } else if (m_uiState == UISTATE_RUNNING_INSTALL_PROGRESS ||
               (m_uiState == UISTATE_SHUTDOWN && m_activeScreenName == "install")) {
        // Also in the tick that ends the run: its last step is shown full.
        ui::Screen* screen = GetScreen("install");
        // Read directly because the mutex is already held here; the same goes for the helpers
        // called from this method.
        if (ui::Progress* bar = screen->FindProgress("install_progress")) bar->percent = m_progress;
        if (ui::Label* text = screen->FindLabel("install_progress_text")) {
            // In float, as the zones are: a double product would show 0.42f as 41.
            float percent = m_progress * 100.0f;
            text->text = FillPlaceholders(Localize("Installing_App"), {std::to_string(TruncatedPercent(percent))});
        }
        LogShownProgress();
    } else if (m_uiState == UISTATE_RUNNING_ERROR) {
        UpdateErrorScreen();
    }
    Repaint();
}

void GuiController::LogShownProgress() {
    // Each whole percent the bar shows, once: the log tells how far a run came.
    const int percent = TruncatedPercent(m_progress * 100.0f);
    if (percent == m_loggedPercent) return;
    m_loggedPercent = percent;
    HCY_LOG(hcy::log::MainSource(), kLogDebug) << "Progress bar: " << percent << "%";
}

void GuiController::UpdateBootstrapScreen() {
    ui::Screen* screen = GetScreen("bootstrap");
    if (ui::Label* text = screen->FindLabel("bootstrap_text")) {
        // Adds a dot every 500 ms and starts over after three: at 1700 ms there are 3 dots, at
        // 2000 ms none.
        text->text = m_statusText + std::string((Now() / 500) % 4, '.');
    }
    if (ui::Progress* bar = screen->FindProgress("bootstrap_progress")) bar->percent = m_progress;
}

void GuiController::UpdateErrorScreen() {
    // Compared by code, so the link and the texts are built once per error and not on every tick.
    if (m_errorCode == m_lastErrorShown) return;
    ui::Screen* screen = GetScreen("error");
    if (ui::Link* link = screen->FindLink("error_link")) {
        link->text = FillPlaceholders("%s: %s", {Localize("Error_Link_Label"), m_errorCode});
        link->url = GetErrorHelpUrl(m_bootstrap->GetLocale(), m_errorCode);
    }
    if (ui::Label* text = screen->FindLabel("error_text")) text->text = m_errorMessage;
    m_lastErrorShown = m_errorCode;
}

// While the interstitial is still to be confirmed, the form is held back and that screen requested
// instead. OnContinueInstall delivers it later; a newer form replaces the one held.
void GuiController::UpdateInstallForm(const InstallFormInfo& info) {
    Personality* personality = GetPersonality();
    if (personality != nullptr && personality->ShowsInterstitial() && !m_installConfirmed) {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        // Captures a copy of info, since the caller's object may be gone by the time the user
        // continues.
        m_heldInstallForm = [this, info] { ApplyInstallForm(info); };
        // Depends on the order of the enum: a run that is already past the bootstrap state is not
        // taken back.
        if (m_uiState <= UISTATE_RUNNING_BOOTSTRAP) m_requestedUiState = UISTATE_RUNNING_INTERSTITIAL;
        return;
    }
    ApplyInstallForm(info);
}

// Fills the splash screen even before it is shown, loading it if needed, and keeps the mutex
// throughout so that a tick cannot draw a half-filled form.
void GuiController::ApplyInstallForm(const InstallFormInfo& info) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_installFolderName = info.folderName;
    ui::Screen* screen = GetScreen("splash");
    bool setupMode = m_bootstrap->IsSetupMode();
    ui::Status* location = screen->FindStatus("hcy_install_location");
    ui::Status* space = screen->FindStatus("hcy_install_space");
    ui::Label* notice = screen->FindLabel("install_form_error");
    if (location != nullptr) location->text = info.locationText;
    if (space != nullptr) {
        // A negative size would become an enormous number when cast to unsigned, so it counts as
        // 0; the available space below is treated the same way.
        uint64_t required = info.requiredSpace > 0 ? static_cast<uint64_t>(info.requiredSpace) : 0;
        int64_t available = m_bootstrap->GetAvailableDiskSpace(info.installPath);
        space->text = FillPlaceholders(
            Localize("Install_Space_Requirements"),
            {FormatByteSize(required, false), FormatByteSize(available > 0 ? static_cast<uint64_t>(available) : 0, false)});
    }
    // Starts as kOther, so a code not listed below disables the install button but shows no
    // notice. Code 801, for example, marks the space line, shows the space notice and disables the
    // button; code 0 clears all of that.
    enum Kind { kNone, kLocation, kSpace, kOther } kind = kOther;
    switch (info.noticeCode) {
        case 0:
            kind = kNone;
            break;
        case 800:
        case 804:
        case 805:
        case 806:
            kind = kLocation;
            if (notice != nullptr) notice->text = Localize("Notice_InvalidInstallFolder");
            break;
        case 801:
            kind = kSpace;
            if (notice != nullptr) notice->text = Localize("Notice_InsufficientSpace");
            break;
        case 808:
            kind = kLocation;
            if (notice != nullptr) notice->text = Localize("Notice_InvalidFolderName");
            break;
        default:
            break;
    }
    if (space != nullptr) space->alt = kind == kSpace;
    if (location != nullptr) location->alt = kind == kLocation;
    SetVisible(notice, kind == kSpace || kind == kLocation);
    // Shown only when the form has no problem, so it never appears together with the notice.
    SetVisible(screen->FindLabel("game_required_space_description"), kind == kNone && !IsPlatformApp() && setupMode);
    if (ui::Button* button = screen->FindButton("install_button")) {
        if (kind != kNone) {
            button->state = ui::Button::kDisabled;
        } else if (button->state == ui::Button::kDisabled) {
            button->state = ui::Button::kUp;
        }
    }
    // A form with a folder name moves the run on to the splash screen. The state check keeps a
    // later refresh, say after the folder was changed, from requesting it again.
    if (!m_installFolderName.empty() && m_uiState <= UISTATE_RUNNING_INTERSTITIAL) {
        m_requestedUiState = UISTATE_RUNNING_INSTALL_INIT;
    }
}

// Marks the location as refused without touching the button, unlike a form with a notice code.
void GuiController::ShowInstallLocationRefused() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    ui::Screen* screen = GetScreen("splash");
    if (ui::Status* location = screen->FindStatus("hcy_install_location")) location->alt = true;
    if (ui::Label* notice = screen->FindLabel("install_form_error")) {
        notice->text = Localize("Notice_InvalidInstallFolder");
        notice->visible = true;
    }
}

void GuiController::OnInstall() {
    ui::Checkbox* box = GetScreen("splash")->FindCheckbox("hcy_shortcut_checkbox");
    // Passed on before the confirmation, so the bootstrap has the choice when the install begins.
    // A missing box counts as unchecked.
    m_bootstrap->SetCreateShortcuts(box != nullptr && box->checked);
    m_bootstrap->ConfirmInstall();
}

void GuiController::OnContinueInstall() {
    // Set before the held form is applied, so forms that arrive from now on go straight to
    // ApplyInstallForm.
    m_installConfirmed = true;
    std::function<void()> held;
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        // Copied under the lock and called outside it, so another thread can replace the held form
        // without touching the one being run.
        held = m_heldInstallForm;
    }
    if (held) held();
}

void GuiController::OnChangeInstallFolder() {
    std::string location, folderName;
    {
        // Takes copies, because the form may be updated by another thread while the chooser is
        // open.
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        if (ui::Status* status = GetScreen("splash")->FindStatus("hcy_install_location")) location = status->text;
        folderName = m_installFolderName;
    }
    // The chooser is modal; the shell keeps ticking meanwhile, so no lock
    // may be held across it.
    if (ChooseFolder(location, folderName)) m_bootstrap->SetInstallLocation(location);
}

// The result becomes part of a web address, so anything that is not a locale code is replaced by
// "enUS".
std::string GuiController::RunLocale() {
    std::string locale = m_bootstrap->GetLocale();
    return IsLocaleCode(locale) ? locale : std::string("enUS");
}

void GuiController::OnLearnMore() {
    ui::OpenUrl("https://" + Platform::GetSetting("RedirectServiceHost") + "/App/" + RunLocale() + "/setup/app");
}

void GuiController::OnErrorLink() {
    ui::Screen* screen = GetScreen("error");
    ui::Link* link = screen->FindLink("error_link");
    if (link == nullptr) return;
    std::string code;
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        code = m_errorCode;
    }
    // The click is reported even when there is no address to open; the page itself needs both a
    // code and an address.
    m_reporter->ReportError(UiReporter::kErrorClickThrough, code, "");
    if (!code.empty() && !link->url.empty()) ui::OpenUrl(link->url);
}

ProgressZone GuiController::GetProgressZone() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_progressZone;
}

// Turns a fraction of one zone into a position on the whole bar. The zone is stored even when the
// bar stays put, so the status text changes at once.
void GuiController::SetProgress(ProgressZone zone, float fraction) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (zone != m_progressZone) {
        m_progressZone = zone;
        HCY_LOG(hcy::log::MainSource(), kLogInfo) << "Progress zone changed to: " << GetProgressZoneName(zone);
    }
    // Within a run the bar only moves forward: a step that starts over (a
    // package fetched again, an install stage the agent counts from 0)
    // holds it where it was until the step passes that point. A fraction
    // outside 0..1 (or none at all, NaN) stays within its zone.
    const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const float start = GetZoneStart(zone);
    // Spreads the fraction between this zone's start and the next one's: with starts of 0.25 and
    // 0.5, a fraction of 0.5 gives 0.375.
    const float overall = start + (GetZoneStart(zone + 1) - start) * clamped;
    if (overall > m_progress) m_progress = overall;
}

void GuiController::SetError(const std::string& errorCode, const std::string& message) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_errorCode = errorCode;
    m_errorMessage = message;
    // An empty code clears the error. The flag is raised after the texts are stored, so a tick
    // that sees it finds the matching code and message.
    m_hasError.store(!m_errorCode.empty());
}

void GuiController::SetWaitingForAgent(bool waiting) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_waitingForAgent = waiting;
}

void GuiController::SetWaitingForServer(bool waiting) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_waitingForServer = waiting;
}

// Unlike SetProgress, this can move the bar back. The smaller value is taken, so a bar that has
// not yet reached the download zone is not pushed forward.
void GuiController::SetDownloadingAgain(bool again) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_downloadingAgain = again;
    // The new download fills the download zone from its start; held where
    // the failed attempt left the bar, it would stand still for all of it.
    if (again) m_progress = std::min(m_progress, GetZoneStart(ZONE_DOWNLOADSETUP));
}

// The task runs inside a later Process call, on the thread that calls it.
void GuiController::PostTask(std::function<void()> task) { m_postedTasks.Push(task); }

// Takes effect at the start of the next Process. Of several requests before that the last one
// wins, and a state change made in between overwrites it.
void GuiController::RequestUiState(UiState state) { m_requestedUiState = state; }

std::string GuiController::statusText() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_statusText;
}

void GuiController::StartProgressAt(float overall) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Raises the bar but never lowers it, and stops at full: with the bar at 0.5, a start of 0.3
    // changes nothing and 1.4 gives 1. The zone is left alone.
    if (overall > m_progress) m_progress = std::min(overall, 1.0f);
}

float GuiController::progress() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_progress;
}

}  // namespace Bootstrapper
