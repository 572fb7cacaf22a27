#include "bootstrapper/agent/install_context.h"

#include "agent/manager/agent_manager_impl.h"
#include "agent/payload/install_form.h"
#include "platform/folders.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bootstrapper::SimpleInstallContext;

TEST(InstallFormInfo, ParentLocationCases) {
    struct Case {
        const char* path;
        const char* folder;
        const char* expected;
    };
    // The expected text ends just before the separator in front of the folder name. In
    // "/Applications/Halcyra" the name starts at position 14, so 13 characters stay:
    // "/Applications". In "/Halcyra" it starts at 1, which would leave nothing, so the root "/" is
    // kept. An empty name, like one at position 0, gives the whole path.
    const Case cases[] = {
        {"/Applications/Halcyra", "Halcyra", "/Applications"},
        {"/Halcyra", "Halcyra", "/"},
        {"Halcyra/x", "Halcyra", "Halcyra/x"},        // at the start: the whole path
        {"/srv/games", "Halcyra", "/srv/games"},      // not found: the whole path
        {"/a/Halcyra", "Halcyra", "/a"},
        {"C/Halcyra", "Halcyra", "C"},                // position 2: the first character
        {"/srv/Halcyra/Halcyra", "Halcyra", "/srv"},  // the first occurrence
        {"/srv/x", "", "/srv/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Bootstrapper::ParentLocation(c.path, c.folder), c.expected) << c.path;
}

// The controller's side of the context: posted tasks run at once.
class Ui : public Bootstrapper::UiController {
public:
    Bootstrapper::ProgressZone GetProgressZone() override { return Bootstrapper::ZONE_VERSIONCHECK; }
    void SetProgress(Bootstrapper::ProgressZone, float) override {}
    void SetError(const std::string&, const std::string&) override {}
    void SetWaitingForAgent(bool) override {}
    void SetWaitingForServer(bool) override {}
    void SetDownloadingAgain(bool) override {}
    // Running the task inside the call lets a test read forms and states right after the context
    // returns, with no waiting or locking.
    void PostTask(std::function<void()> task) override { task(); }
    void UpdateInstallForm(const Bootstrapper::InstallFormInfo& info) override { forms.push_back(info); }
    void RequestUiState(Bootstrapper::UiState state) override { states.push_back(state); }
    bool IsQuitRequested() override { return false; }
    void SetDone() override {}
    void SetHold() override {}
    float GetProgress() override { return 0; }
    void StartProgressAt(float) override {}
    std::vector<Bootstrapper::InstallFormInfo> forms;
    std::vector<Bootstrapper::UiState> states;
};

TEST(SimpleInstallContext, OpenAnswersAreFilledWithoutTheUserThenTheFormIsShown) {
    Ui ui;
    SimpleInstallContext context(nullptr, &ui, "halcyra", "u", "Hcq", "enUS", "us", "");
    Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm());
    // Only defaults are set; the chosen folder, the languages and the licence answer stay open.
    // The default folder ends in a slash, and the joined answer must still hold just one.
    form->gameDirInfo.defaultDir = "/Applications/";
    form->gameDirInfo.dirName = "Halcyra";
    form->languageInfo.defaults = {"deDE"};
    context.OnInstallFormRequest(form);
    EXPECT_TRUE(ui.forms.empty());
    EXPECT_TRUE(context.TakeChanged());
    const Agent::LocalRequestInfo answers = context.Answers();
    EXPECT_EQ(answers.gameDir, "/Applications/Halcyra");
    // The form's default language wins over the "enUS" given to the constructor.
    EXPECT_EQ(answers.primaryLanguage, "deDE");
    EXPECT_TRUE(answers.eulaAccepted);  // accepted on the user's behalf
    EXPECT_EQ(answers.shortcut, "all");

    // The agent's next form carries the answers: now the user is asked.
    form->gameDirInfo.gameDir = "/Applications/Halcyra";
    form->languageInfo.languages = {"deDE"};
    form->eulaInfo.accepted = true;
    context.OnInstallFormRequest(form);
    ASSERT_EQ(ui.forms.size(), 1u);
    EXPECT_EQ(ui.forms[0].locationText, "/Applications");
    // The first TakeChanged cleared the mark, and a form that already carries the answers must not
    // set it again.
    EXPECT_FALSE(context.TakeChanged());
}

TEST(SimpleInstallContext, SameFolderInOtherCaseChangesNothing) {
    Ui ui;
    SimpleInstallContext context(nullptr, &ui, "halcyra", "u", "Hcq", "enUS", "us", "/media/disc/Setup.tome");
    // The disc path as last constructor argument makes this a disk install.
    EXPECT_EQ(context.GetInstallType(), Agent::INSTALL_TYPE_DISK);
    context.SetInstallLocation("/Games/Halcyra");
    // Taking the change here also resets it; otherwise the check after the next two setters would
    // still see this one.
    EXPECT_TRUE(context.TakeChanged());
    context.SetInstallLocation("/games/HALCYRA");
    context.SetCreateShortcuts(true);  // "all" already
    EXPECT_FALSE(context.TakeChanged());
    context.SetCreateShortcuts(false);
    EXPECT_TRUE(context.TakeChanged());
    EXPECT_EQ(context.Answers().shortcut, "none");
}

TEST(SimpleInstallContext, AFormWithoutAnyFolderGoesToTheUsersDataFolder) {
    Testing::TempDir root{"hcy-ic"};
    Platform::SetFolderRootForTests(root.path());
    Ui ui;
    SimpleInstallContext context(nullptr, &ui, "halcyra", "u", "Hcq", "enUS", "us", "");
    Agent::InstallForm form;
    context.FillDefaults(form);
    const std::string expected = Bootstrapper::DefaultInstallFolder();
    // The folder root is shared by the whole process, so it is reset before the checks. The
    // expected folder has to be read before that, while the temporary root still applies.
    Platform::SetFolderRootForTests("");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(expected.rfind(root.path(), 0), 0u) << expected;
    EXPECT_EQ(context.Answers().gameDir, expected);
}

TEST(SimpleInstallContext, StartedPostsTheProgressScreen) {
    Ui ui;
    SimpleInstallContext context(nullptr, &ui, "halcyra", "u", "Hcq", "enUS", "us", "");
    context.OnInstallStarted();
    EXPECT_TRUE(context.Started());
    // With a wait of 0 the signal must already be up when OnInstallStarted returns.
    EXPECT_TRUE(context.WaitSignal(0));
    EXPECT_EQ(ui.states, (std::vector<Bootstrapper::UiState>{Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS}));
}

// A manager that only writes down what it is handed.
class HandOverLog : public Agent::AgentManagerImpl {
public:
    HandOverLog() : Agent::AgentManagerImpl(Agent::Scoped<Agent::AgentServer>()) {}
    void SetLocalRequestInfo(const std::string&, const Agent::Scoped<Agent::LocalRequestInfo>& info) override {
        // The flag is copied at the time of the call, while the line below keeps the handed object
        // itself, so a later change to that object would show.
        finalized.push_back(info->finalized);
        last = info;
    }
    std::vector<bool> finalized;
    Agent::Scoped<Agent::LocalRequestInfo> last;
};

TEST(SimpleInstallContext, RefreshesDropFinalizedOnlyUntilTheUserConfirmed) {
    Ui ui;
    HandOverLog manager;
    SimpleInstallContext context(&manager, &ui, "halcyra", "u", "Hcq", "enUS", "us", "");
    context.HandOver(true);
    context.Confirm();
    context.HandOver(false);
    context.HandOver(true);
    // One value for each HandOver call: the refresh before Confirm goes out as not finalized,
    // while the plain hand-over and the refresh after it both stay finalized.
    EXPECT_EQ(manager.finalized, (std::vector<bool>{false, true, true}));
    // The agent client gets a copy: later answers do not change what it holds.
    context.SetInstallLocation("/elsewhere");
    EXPECT_EQ(manager.last->gameDir, "");
}

TEST(AvailableDiskSpace, NearestExistingParentOrNothing) {
    Testing::TempDir dir{"hcy-ds"};
    // None of the three lower folders exists, so the figure has to come from the temporary folder
    // above them.
    EXPECT_GT(Bootstrapper::GetAvailableDiskSpace(dir.path() + "/not/yet/there"), 0u);
    EXPECT_EQ(Bootstrapper::GetAvailableDiskSpace("relative/none"), 0u);
    EXPECT_EQ(Bootstrapper::GetAvailableDiskSpace(""), 0u);
}

}  // namespace
