// The exception policy: the conversion table, the free-space floor, the
// tenth exception, and the recoveries as roads through the machine.
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrapper/errors/error_tables.h"
#include "bootstrapper/policy/exception_conversion.h"
#include "tests/bootstrapper/state/state_machine_fixture.h"

namespace {

using namespace Bootstrapper;
using BootstrapperTesting::AgentThrows;
using BootstrapperTesting::StateMachineFixture;
using BootstrapperTesting::Throws;

TEST(ExceptionConversion, Table) {
    struct Case {
        const char* name;
        int32_t code, agentCode;
        bool launcher;
        ConversionOutcome outcome;
        int32_t convertedCode;  // 0: none
    } cases[] = {
        {"75 in launcher mode", 75, 0, true, ConversionOutcome::Converted, 77},
        {"75 in setup mode", 75, 0, false, ConversionOutcome::NotConverted, 0},
        {"agent 1", 1000, 1, false, ConversionOutcome::Converted, 92},
        {"agent 2", 1000, 2, true, ConversionOutcome::Converted, 92},
        {"agent 800", 1000, 800, false, ConversionOutcome::ThrowOriginal, 0},
        {"agent 805", 1000, 805, false, ConversionOutcome::ThrowOriginal, 0},
        {"agent 810", 1000, 810, false, ConversionOutcome::ThrowOriginal, 0},
        {"agent 811", 1000, 811, false, ConversionOutcome::NotConverted, 0},
        {"agent 2200", 1000, 2200, false, ConversionOutcome::Converted, 74},
        {"agent 2299", 1000, 2299, false, ConversionOutcome::Converted, 74},
        {"agent 2300", 1000, 2300, false, ConversionOutcome::NotConverted, 0},
        {"agent 2602", 1000, 2602, false, ConversionOutcome::ThrowConverted, 13},
        {"other", 40, 0, false, ConversionOutcome::NotConverted, 0},
    };
    for (const Case& c : cases) {
        const BootstrapperException e(c.code, c.agentCode, {{"filename", "/x"}});
        const ConversionResult r = ConvertException(e, c.launcher);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.converted ? r.converted->code : 0, c.convertedCode) << c.name;
        if (r.converted) {
            EXPECT_EQ(r.converted->agentCode, 0) << c.name;
            // Only 77 and 13 keep the details.
            EXPECT_EQ(r.converted->details.empty(), c.convertedCode != 77 && c.convertedCode != 13) << c.name;
        }
    }
}

class ExceptionPolicy : public StateMachineFixture {};

// Below the free-space floor a failure to write is the full disk it met;
// any other failure keeps its code and its recovery, whatever the disk holds.
TEST_F(ExceptionPolicy, LowFreeSpaceTurnsOnlyFailuresToWriteIntoTwelve) {
    struct Case {
        const char* what;
        uint64_t freeSpace;
        int32_t code;
        int32_t thrown;  // 0: recovered (the client update is skipped)
    } cases[] = {
        {"a staging file not written", kMinimumFreeBytes - 1, 52, 12},
        {"a staging file not created", kMinimumFreeBytes - 1, 51, 12},
        {"a staging folder not created", kMinimumFreeBytes - 1, 50, 12},
        {"the agent package not preallocated", kMinimumFreeBytes - 1, 78, 12},
        {"unknown free space counts as full", 0, 52, 12},
        {"another copy runs", kMinimumFreeBytes - 1, 11, 0},
        {"the patch service does not answer", kMinimumFreeBytes - 1, 40, 0},
        {"a range not made local", 0, 79, 0},
        {"a write failure with room to spare", kMinimumFreeBytes, 52, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootstrapperTesting::StateMachineRig rig;
        rig.platform_.freeSpace = c.freeSpace;
        rig.agent_.failures.Set("UpdateClient", {Throws(c.code)});  // its recovery launches anyway
        rig.Make({});
        const auto outcome = rig.RunOnce(STATE_UPDATE_CLIENT);
        EXPECT_EQ(outcome.thrown, c.thrown);
        if (c.thrown == 0) {
            EXPECT_EQ(outcome.next, STATE_LAUNCH_CLIENT);
        }
    }
}

TEST_F(ExceptionPolicy, TenthExceptionGoesOnUnconvertedAndIsReported) {
    // Every recovery takes its one-shot turn: four unregistered-check
    // retries, the client update skipped, the agent updated anew and its
    // failure skipped, the agent reinstalled with verification, the
    // self-update; the launch keeps failing with agent error 2200 and the
    // tenth exception of the run is the fourth launch.
    agent_.clientInstalled = false;
    agent_.failures.Set("RegisterClient", {Throws(40), Throws(40), Throws(40), Throws(40)});
    agent_.failures.Set("UpdateClient", {Throws(40)});
    agent_.failures.Set("UpdateAgent", {Throws(40)});
    agent_.failures.Always("LaunchClient", AgentThrows(2200));
    MakeProgram({"--mode=launcher"});
    bootstrap_->SetNextState(STATE_CHECK_CLIENT);
    RunProgram();
    EXPECT_EQ(bootstrap_->GetExceptionCount(), 10);
    ASSERT_EQ(analytics_.errors.size(), 1u);
    EXPECT_EQ(analytics_.errors[0].first, "Exceeded maximum exception count");
    EXPECT_EQ(analytics_.errors[0].second, "VDXHLCBTS000003E8");
    EXPECT_EQ(controller_.ErrorCode(), "VDXHLCAGT00000898");  // still the agent's 2200
    EXPECT_EQ(journal_.Count("LaunchClient(launcher)"), 4u);
    EXPECT_EQ(journal_.Count("StartAgent(2 " + bootstrap_->GetSessionHash() + ")"), 2u);  // the reinstall's round and the self-update's
}

TEST_F(ExceptionPolicy, BlockedAgentAndFileInUseAreShownAtOnce) {
    agent_.failures.Set("UpdateClient", {AgentThrows(805)});
    MakeProgram({});
    bootstrap_->SetNextState(STATE_UPDATE_CLIENT);
    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "VDXHLCAGT00000325");
    EXPECT_EQ(journal_.Count("UpdateClient"), 1u);

    BootstrapperTesting::StateMachineRig rig;
    rig.agent_.failures.Set("UpdateClient",
                            {[] { throw AgentException(2602, {{"filename", "/a/b"}}); }});
    rig.MakeProgram({});
    rig.bootstrap_->SetNextState(STATE_UPDATE_CLIENT);
    rig.RunProgram();
    EXPECT_EQ(rig.controller_.ErrorCode(), "VDXHLCBTS0000000D");
}

TEST_F(ExceptionPolicy, OtherExceptionsBecomeCode2000WithoutThePolicy) {
    agent_.failures.Set("UpdateClient", {[] { throw std::runtime_error("disk on fire"); }});
    MakeProgram({});
    bootstrap_->SetNextState(STATE_UPDATE_CLIENT);
    RunProgram();
    EXPECT_EQ(controller_.ErrorCode(), "VDXHLCBTS000007D0");
    EXPECT_EQ(controller_.errorMessage, GetBootstrapperErrorMessage(2000, {{"message", "disk on fire"}}));
    EXPECT_EQ(bootstrap_->GetExceptionCount(), 0);

    BootstrapperTesting::StateMachineRig rig;
    rig.agent_.failures.Set("UpdateClient", {[] { throw 42; }});
    rig.MakeProgram({});
    rig.bootstrap_->SetNextState(STATE_UPDATE_CLIENT);
    rig.RunProgram();
    EXPECT_EQ(rig.controller_.ErrorCode(), "VDXHLCBTS000007D0");
}

TEST_F(ExceptionPolicy, ClientUpdateEscalation) {
    // Setup mode: the update fails, the launch without it fails, then the
    // agent is updated anew... until the self-update was already queried.
    agent_.failures.Always("UpdateClient", Throws(40));
    agent_.failures.Always("LaunchClient", Throws(40));
    Make({"--mode=launcher"});
    bootstrap_->SetNextState(STATE_CHECK_CLIENT);
    const int32_t thrown = RunLoop();
    EXPECT_EQ(thrown, 40);
    const std::vector<std::string> expected = {
        "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT",    // no update wanted in launcher mode
        "STATE_UPDATE_CLIENT",                          // launch failed: update first
        "STATE_LAUNCH_CLIENT",                          // update failed once: launch anyway
        "STATE_UPDATE_AGENT",                           // launch failed after the update: the agent anew
        "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT",
        "STATE_UPDATE_BOOTSTRAPPER",                    // then the self-update
        "STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
        "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT"};   // and then the error screen
    EXPECT_EQ(analytics_.states, expected);
    EXPECT_EQ(journal_.Count("ResetAgentUpdate"), 1u);
}

TEST_F(ExceptionPolicy, UnregisteredCheckRetriedFourTimes) {
    agent_.clientInstalled = false;
    agent_.failures.Always("RegisterClient", Throws(40));
    Make({"--mode=launcher"});
    bootstrap_->SetNextState(STATE_CHECK_CLIENT);
    EXPECT_EQ(RunLoop(), 40);
    EXPECT_EQ(journal_.Count("RegisterClient(Hcq)"), 5u);
}

TEST_F(ExceptionPolicy, SelfUpdateRetriedOnceThenShown) {
    updater_.failures.Set("InstallAgent", {Throws(79)});
    updater_.agentMissing = true;
    Make({"--mode=launcher"});  // no self-update at first in launcher mode
    bootstrap_->SetNextState(STATE_UPDATE_BOOTSTRAPPER);
    updater_.failures.Set("QueryPatchService", {Throws(40)});
    // The agent's own query fails: the self-update runs once; after it has
    // queried, the agent install's failure reaches the error screen.
    EXPECT_EQ(RunLoop(), 79);
    EXPECT_EQ(analytics_.states, (std::vector<std::string>{"STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                                           "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT"}));
}

TEST_F(ExceptionPolicy, SameStateEnteredAgainByARecovery) {
    updater_.failures.Set("IsRestartRequired", {Throws(72)});
    Make({});  // setup mode: self-update allowed, queried before the failure
    bootstrap_->SetNextState(STATE_UPDATE_BOOTSTRAPPER);
    EXPECT_EQ(RunLoop(), 72);  // queried already: no second try
    EXPECT_EQ(analytics_.states, (std::vector<std::string>{"STATE_UPDATE_BOOTSTRAPPER"}));

    BootstrapperTesting::StateMachineRig rig;
    rig.updater_.failures.Set("IsRestartRequired", {Throws(72)});
    rig.Make({"--mode=launcher"});  // not queried: the state runs again at once
    rig.bootstrap_->SetNextState(STATE_UPDATE_BOOTSTRAPPER);
    rig.analytics_.onState = [&](const std::string&) {
        if (rig.analytics_.states.size() == 2) rig.controller_.quit = true;
    };
    EXPECT_EQ(rig.RunLoop(), 0);
    EXPECT_EQ(rig.analytics_.states,
              (std::vector<std::string>{"STATE_UPDATE_BOOTSTRAPPER", "STATE_UPDATE_BOOTSTRAPPER"}));
}

TEST_F(ExceptionPolicy, AgentUnreachableReinstallsTheAgentWithVerification) {
    agent_.failures.Set("UpdateAgent", {AgentThrows(2)});
    updater_.agentMissing = true;
    Make({});
    bootstrap_->SetNextState(STATE_UPDATE_AGENT);
    analytics_.onState = [&](const std::string& s) {
        if (s == "STATE_START_AGENT") controller_.quit = true;
    };
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(journal_.Count("InstallAgent(verify)"), 1u);
}

}  // namespace
