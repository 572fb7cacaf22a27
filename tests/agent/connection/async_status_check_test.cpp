#include "agent/connection/async_status_check.h"

#include "agent/common/agent_errors.h"
#include "core/process/process.h"
#include "tests/agent/support/agent_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <vector>

namespace Agent {
namespace {

using AgentTest::AgentFolder;
using AgentTest::FastClock;

TEST(LaunchArgumentTest, OneTextWithTheChannelSwitch) {
    struct Case {
        const char* channel;
        const char* session;
        const char* expected;
    };
    const Case cases[] = {
        {"default", "", "--locale=enUS"},
        {"DEFAULT", "abc", "--locale=enUS\n--session=abc"},
        {"beta", "", "--locale=enUS\n--switcherbeta"},
        {"Ptr", "s", "--locale=enUS\n--session=s\n--switcherptr"},
        {"retail", "", "--locale=enUS\n--switcherretail"},
        {"", "", "--locale=enUS\n--switcherretail"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildLaunchArgument("enUS", c.session, ChannelCodeFromName(c.channel)), c.expected) << c.channel;
    EXPECT_EQ(BuildLaunchArgument("deDE", "", CHANNEL_RETAIL_DEFAULT), "--locale=deDE\n--switcherretail");
}

TEST(AsyncStatusCheckTest, ProbeReadsTheRunningAgent) {
    AgentFolder folder;
    folder.agent.WriteScenario(R"({"version": "7.1.0", "authorization": "tok1", "session": "agent-s"})");
    ASSERT_TRUE(folder.agent.Start());

    AsyncStatusCheck check("halcyra", folder.program, "enUS", "mine", "default");
    FastClock clock;
    check.SetClock(&clock);
    ASSERT_TRUE(check.Connect(false));
    const AsyncStatusCheck::Info& info = check.GetInfo();
    EXPECT_EQ(info.version, "7.1.0");
    EXPECT_EQ(info.authorization, "tok1");
    EXPECT_EQ(info.session, "agent-s");
    EXPECT_EQ(info.userId, std::to_string(getuid()));
    EXPECT_EQ(info.port, folder.agent.Port());
    EXPECT_GT(info.agentPid, 0);
    EXPECT_EQ(check.GetError(), AGENT_ERROR_NONE);
    // An agent that is already running is probed once and never launched.
    EXPECT_TRUE(folder.agent.Runs().size() == 1);
    const auto requests = folder.agent.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/agent");
    EXPECT_EQ(requests[0].token, "absent");
    EXPECT_EQ(requests[0].headers.at("PID"), std::to_string(Valdrex::Process::GetCurrentPid()));

    // The next probe repeats the last good URL.
    EXPECT_TRUE(check.Probe(1000));
    EXPECT_EQ(folder.agent.Requests().size(), 2u);
}

TEST(AsyncStatusCheckTest, LaunchesTheAgentAndProbesUntilItAnswers) {
    AgentFolder folder;
    folder.agent.WriteScenario(R"({"bind_delay_ms": 200})");
    AsyncStatusCheck check("halcyra", folder.program, "enUS", "s1", "beta");
    FastClock clock(10);
    check.SetClock(&clock);
    ASSERT_TRUE(check.Connect(false));
    EXPECT_EQ(check.GetInfo().port, folder.agent.Port());

    const auto runs = folder.agent.Runs();
    ASSERT_EQ(runs.size(), 1u);
    if (geteuid() == 0) {
        // With administrator rights the launch is elevated (without asking
        // anyone: the rights are there), and an elevated launch passes each
        // line as an argument of its own.
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{runs[0].argv[0], "--locale=enUS", "--session=s1",
                                                           "--switcherbeta"}));
    } else {
        ASSERT_EQ(runs[0].argv.size(), 2u);
        EXPECT_EQ(runs[0].argv[1], "--locale=enUS\n--session=s1\n--switcherbeta");
    }
    // The probes came every 100 ms of the loop's clock.
    EXPECT_GE(clock.Slept(), 200u);
}

TEST(AsyncStatusCheckTest, ALaunchedAgentThatExitsEndsItsProbeWindow) {
    // It exits before it binds: nothing will ever answer, and the loop
    // stops probing once the process has ended instead of after 30 s.
    AgentFolder folder;
    folder.agent.WriteScenario(R"({"exit_at_start": 3})");
    AsyncStatusCheck check("halcyra", folder.program, "enUS", "", "default");
    // Each probe's wait takes its own length of real time, so that the
    // window ends on the clock no sooner than the process could have ended
    // however loaded the machine is; the exit ends it at once.
    FastClock clock(100);
    check.SetClock(&clock);
    EXPECT_FALSE(check.Connect(false));
    EXPECT_EQ(folder.agent.Runs().size(), 1u);
    EXPECT_EQ(check.GetError(), AGENT_ERROR_PROBE_FAILED);
    EXPECT_LT(clock.Slept(), 30000u);
}

// The loop's clock for an agent that hands over at start: it lets the
// launched program end before the loop's time goes on, and lets the copy
// it started bind once `bindAfterMs` of the loop's time have passed since
// the launch (waiting until it serves), as a server slow to start would.
class HandOverClock final : public ConnectClock {
public:
    HandOverClock(AgentFolder& folder, uint32_t bindAfterMs) : m_folder(folder), m_bindAfterMs(bindAfterMs) {}
    uint64_t NowMs() override { return m_now; }
    void SleepMs(uint32_t milliseconds) override {
        m_now += milliseconds;
        m_slept += milliseconds;
        if (m_released) return;
        LaunchedProgramEnded();
        // The first pause is the launch's own delay of 100 ms.
        if (m_slept >= 100 + m_bindAfterMs) Release();
    }
    uint64_t Slept() const { return m_slept; }
    bool Released() const { return m_released; }
    // Lets the copy bind and waits until it serves.
    void Release() {
        std::ofstream(m_folder.dir.path() + "/go");
        m_released = true;
        EXPECT_TRUE(m_folder.agent.WaitUntilServing(std::chrono::seconds(30)));
    }

private:
    // The launched program has exited and been collected (bounded only to
    // end a broken test).
    void LaunchedProgramEnded() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const auto runs = m_folder.agent.Runs();
            if (!runs.empty() && ::kill(static_cast<pid_t>(runs[0].pid), 0) != 0 && errno == ESRCH) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the launched agent did not end";
    }

    AgentFolder& m_folder;
    uint32_t m_bindAfterMs;
    uint64_t m_now = 1000000;
    uint64_t m_slept = 0;
    bool m_released = false;
};

// An agent program that starts its server in the background and exits 0
// has handed over: the probes go on for its server, which binds 1.5 s
// later. One that exits with another status has failed, whatever it left
// running: the window ends at once.
TEST(AsyncStatusCheckTest, ALaunchedAgentThatHandsOverKeepsItsProbeWindowForAWhile) {
    const struct {
        int status;
        bool connects;
    } cases[] = {{0, true}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("exit status " + std::to_string(c.status));
        AgentFolder folder;
        folder.agent.WriteScenario(R"({"hand_over": )" + std::to_string(c.status) +
                                   R"(, "bind_when_file": "go", "exit_after_ms": 30000})");
        AsyncStatusCheck check("halcyra", folder.program, "enUS", "", "default");
        HandOverClock clock(folder, 1500);
        check.SetClock(&clock);
        EXPECT_EQ(check.Connect(false), c.connects);
        EXPECT_EQ(folder.agent.Runs().size(), 1u);
        if (c.connects) {
            EXPECT_EQ(check.GetError(), AGENT_ERROR_NONE);
            EXPECT_EQ(check.GetInfo().port, folder.agent.Port());
            EXPECT_GE(clock.Slept(), 1600u);
            EXPECT_LT(clock.Slept(), 100u + AsyncStatusCheck::kHandOverMs + 200u);
        } else {
            EXPECT_EQ(check.GetError(), AGENT_ERROR_PROBE_FAILED);
            EXPECT_FALSE(clock.Released()) << "the loop waited for the failed agent's copy";
            clock.Release();  // so that its copy ends with the folder
        }
    }
}

TEST(AsyncStatusCheckTest, NoAgentApplicationFailsTheLaunch) {
    Testing::TempDir dir{"hcy-ag"};
    std::ofstream(dir.path() + "/Setup.DEBUG") << "agentdir=" << dir.path() << "/none\n";
    std::filesystem::create_directories(dir.path() + "/Setup.app");
    AsyncStatusCheck check("halcyra", dir.path() + "/Setup.app", "enUS", "", "default");
    FastClock clock;
    check.SetClock(&clock);
    EXPECT_FALSE(check.Connect(false));
    EXPECT_EQ(check.GetError(), AGENT_ERROR_NO_APPLICATION);
}

// Watches the connect loop without any agent.
class ScriptedCheck : public AsyncStatusCheck {
public:
    using AsyncStatusCheck::AsyncStatusCheck;
    bool Probe(uint32_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        if (stopAfter > 0 && timeouts.size() == stopAfter) Stop();
        return false;
    }
    bool LaunchAgent(uint32_t) override {
        ++launches;
        return true;
    }
    std::vector<uint32_t> timeouts;
    size_t stopAfter = 0;
    int launches = 0;
};

TEST(AsyncStatusCheckTest, ProbeTimeOutDoublesUpToThirtySeconds) {
    ScriptedCheck check("halcyra", "/nowhere/Setup.app", "enUS", "", "default");
    FastClock clock;
    check.SetClock(&clock);
    EXPECT_FALSE(check.Connect(false));
    EXPECT_EQ(check.launches, 1);
    ASSERT_GE(check.timeouts.size(), 10u);
    EXPECT_EQ(check.timeouts.front(), 30000u);  // the probe before the launch
    EXPECT_EQ(check.timeouts[1], 1000u);
    EXPECT_EQ(check.timeouts[2], 2000u);
    for (uint32_t t : check.timeouts) EXPECT_LE(t, AsyncStatusCheck::kMaxProbeTimeoutMs);
    EXPECT_EQ(check.timeouts.back(), 30000u);
    // About 30 s of 100 ms pauses, then the last long probe.
    EXPECT_NEAR(static_cast<double>(clock.Slept()), 30100.0, 200.0);
}

TEST(AsyncStatusCheckTest, StopEndsTheLoopAtItsNextCheck) {
    ScriptedCheck check("halcyra", "/nowhere/Setup.app", "enUS", "", "default");
    FastClock clock;
    check.SetClock(&clock);
    check.stopAfter = 3;
    EXPECT_FALSE(check.Connect(true));  // stopped in the quick phase: no long probe, no launch
    EXPECT_EQ(check.timeouts.size(), 3u);
    EXPECT_EQ(check.launches, 0);
}

}  // namespace
}  // namespace Agent
