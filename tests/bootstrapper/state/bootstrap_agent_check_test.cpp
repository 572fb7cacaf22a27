// The agent check over whole runs: an agent that never answered ends on
// the agent-unreachable error after one verified reinstall (and in
// launcher mode one self-update), never on "another user"; an agent of
// another user still ends the run at once.
#include <string>
#include <vector>

#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/update/update_driver.h"
#include "tests/bootstrapper/state/state_machine_fixture.h"

namespace {

using namespace Bootstrapper;
using BootstrapperTesting::StateMachineRig;

struct RunCase {
    const char* name;
    std::vector<std::string> arguments;  // setup mode unless --mode
    bool agentMissing;
    bool agentInstalls;
    std::string agentUser;  // empty: no agent answered
    bool shared;
    int32_t code;  // 0: no error screen
    std::vector<std::string> states;
    size_t installs;  // InstallAgent without verification
    size_t verifiedInstalls;
    size_t starts;
};

TEST(BootstrapAgentCheck, WholeRunsEndOnTheErrorThatNamesWhatHappened) {
    const std::vector<std::string> setupStart = {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER"};
    const std::vector<std::string> agentRound = {"STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_CHECK_AGENT"};
    auto road = [&](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const RunCase cases[] = {
        // The agent package never installs intact, verified or not: the
        // run ends on the damaged-download error, and no agent is started
        // from the verified install that failed.
        {"setup: agent not installable", {}, true, false, "", false, Bootstrapper::kDamagedPackageCode,
         road({setupStart, agentRound, {"STATE_EXTRACT_AGENT"}}), 1, 1, 1},
        {"launcher: agent not installable", {"--mode=launcher"}, true, false, "", false,
         Bootstrapper::kDamagedPackageCode,
         road({setupStart, agentRound, {"STATE_EXTRACT_AGENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT"}}),
         1, 2, 1},
        {"setup: installed agent never answers", {}, false, true, "", false, kAgentUnreachableCode,
         road({setupStart, agentRound, agentRound}), 0, 0, 2},
        // Installed in this run yet silent: the self-update was queried already.
        {"setup: agent installed, never answers", {}, true, true, "", false, kAgentUnreachableCode,
         road({setupStart, agentRound}), 1, 0, 1},
        // Not ours to judge in a shared installation either: nothing is known of a user.
        {"shared: agent not installable", {}, true, false, "", true, Bootstrapper::kDamagedPackageCode,
         road({setupStart, agentRound, {"STATE_EXTRACT_AGENT"}}), 1, 1, 1},
        {"another user's agent", {}, false, true, "0", false, 10, road({setupStart, agentRound}), 0, 0, 1},
        {"another user's agent, shared", {}, false, true, "0", true, 0,
         road({setupStart, agentRound, {"STATE_EXITING"}}), 0, 0, 1},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        StateMachineRig rig;
        rig.updater_.agentMissing = c.agentMissing;
        rig.updater_.agentInstalls = c.agentInstalls;
        rig.agent_.userId = c.agentUser;
        rig.Make(c.arguments);
        rig.bootstrap_->SetSharedInstall(c.shared);
        rig.bootstrap_->Run();
        EXPECT_EQ(rig.controller_.ErrorCode(), c.code == 0 ? std::string() : FormatBootstrapperErrorCode(c.code));
        EXPECT_EQ(rig.analytics_.states, c.states);
        EXPECT_EQ(rig.journal_.Count("InstallAgent"), c.installs);
        EXPECT_EQ(rig.journal_.Count("InstallAgent(verify)"), c.verifiedInstalls);
        EXPECT_EQ(rig.journal_.Count("StartAgent(2 )"), c.starts);
        EXPECT_EQ(rig.journal_.Count("UpdateAgent"), 0u) << "nothing is asked of an agent not known to be ours";
        EXPECT_TRUE(rig.analytics_.errors.empty()) << "ended by the recovery, not by the exception count";
    }
}

TEST(BootstrapAgentCheck, AnAgentThatAnswersAfterTheReinstallIsUsed) {
    StateMachineRig rig;
    rig.updater_.agentMissing = true;
    rig.updater_.agentInstalls = false;
    rig.agent_.userId = "";
    // The first install fails; the verified one works and the agent answers.
    rig.updater_.failures.Set("InstallAgent", {{}, [&rig] {
                                                   rig.updater_.agentInstalls = true;
                                                   rig.agent_.userId = "1000";
                                               }});
    rig.Make({});
    rig.bootstrap_->Run();
    EXPECT_EQ(rig.controller_.ErrorCode(), "");
    EXPECT_EQ(rig.journal_.Count("InstallAgent(verify)"), 1u);
    EXPECT_EQ(rig.journal_.Count("LaunchClient(setup)"), 1u);
    EXPECT_EQ(rig.bootstrap_->GetExceptionCount(), 1);
}

}  // namespace
