// The controller's log lines: what changed, once per change.
#include "log/sink_registry.h"
#include "tests/log/log_test_support.h"
#include "tests/ui/ui_test_support.h"
#include "ui/localization/localization_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Bootstrapper {
namespace {

class GuiControllerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the sink is added, so that the test starts from a fresh log
        // set-up and the new sink stays in it.
        hcy::log::ResetForTesting();
        testing::UseSourceResources();
        SetLocalizationLocale("enUS");
        captured = std::make_shared<logtest::Captured>();
        hcy::log::Registry().AddSink(new logtest::CaptureSink(captured));
    }
    void TearDown() override { hcy::log::ResetForTesting(); }

    // Counts lines that contain `text` anywhere, so whatever stands before or after the message on
    // its line does not matter.
    size_t Count(const std::string& text) {
        auto lines = captured->Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    testing::PersonalityAnswers answers;
    testing::ScopedPersonality personality{&answers};
    std::shared_ptr<testing::ScriptedBootstrap> bootstrap = std::make_shared<testing::ScriptedBootstrap>();
    uint32_t now = 0;
    std::shared_ptr<logtest::Captured> captured;
};

TEST_F(GuiControllerLogTest, ChangesAreLoggedOnce) {
    testing::TestController controller(bootstrap, &now);
    controller.SetProgress(ZONE_EXTRACTAGENT, 0.1f);
    // The same zone with another fraction: the count of 1 below shows that the fraction alone
    // writes no zone line.
    controller.SetProgress(ZONE_EXTRACTAGENT, 0.2f);
    controller.SetProgress(ZONE_DONE, 0.0f);
    EXPECT_EQ(Count("Progress zone changed to: ZONE_EXTRACTAGENT"), 1u);
    EXPECT_EQ(Count("Progress zone changed to: ZONE_DONE"), 1u);

    controller.Process();
    // The tick before has already entered this state, so setting it again must add neither a state
    // nor a screen line.
    controller.SetUiState(UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(Count("UI State changed to: UISTATE_RUNNING_BOOTSTRAP"), 1u);
    EXPECT_EQ(Count("Active screen changed: bootstrap"), 1u);
    controller.Process();
    controller.Process();
    // ZONE_DONE at 0 stands at 95% of the whole bar, and three ticks have shown it by now.
    EXPECT_EQ(Count("Progress bar: 95%"), 1u) << "the bar's percent is logged once";

    controller.RequestQuit();
    EXPECT_EQ(Count("The user has asked bootstrapper to quit"), 1u);
    // Quitting from the bootstrap screen waits one second. This tick ends the wait, and the next,
    // with the worker ready to exit, terminates the program.
    now += 1000;
    controller.Process();
    bootstrap->exitReady = true;
    controller.Process();
    EXPECT_EQ(Count("Bootstrapper is now ready to shutdown"), 1u);
    EXPECT_EQ(controller.terminations, 1);
}

}  // namespace
}  // namespace Bootstrapper
