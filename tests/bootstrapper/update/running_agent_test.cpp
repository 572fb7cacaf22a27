// Agents that run from the folder the setup is about to replace are
// stopped first: asked to end, then ended, and only those inside the
// folder.
#include "bootstrapper/update/running_agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "core/util/run_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Running = std::vector<std::pair<std::string, int32_t>>;

// Simulated time in nanoseconds. It sits at file scope so that the seam's lambdas reach it without
// a capture, and it moves only when the code under test sleeps through the seam.
std::atomic<uint64_t> g_nowNs{0};

class RunningAgents : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowNs = 0;
        Valdrex::RunControl::Seam seam;
        seam.nowNs = [] { return g_nowNs.load(); };
        // A poll moves the clock on; the real millisecond lets a signalled
        // child end.
        seam.sleepMs = [](uint32_t ms) {
            // Widened to 64 bits before the multiplication: 5000 ms is 5,000,000,000 ns, which no
            // longer fits in 32 bits.
            g_nowNs += uint64_t{ms} * 1000000u;
            ::usleep(1000);
        };
        Valdrex::RunControl::SetSeamForTesting(seam);
    }
    void TearDown() override {
        // Only children that EndedBy has not reaped are still in the set, so no pid is signalled
        // after the system may have reused it.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        Valdrex::RunControl::ResetSeamForTesting();
    }
    // A copy of sleep(1) run as the program of the bundle at `bundle`.
    pid_t RunBundle(const std::string& bundle) {
        const std::string program = bundle + "/Contents/MacOS/Agent";
        fs::create_directories(fs::path(program).parent_path());
        // A real copy, since /proc/<pid>/exe resolves links and would show /bin/sleep for a linked
        // program.
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // As a launched agent runs: no signal blocked.
        sigset_t none;
        // The signal mask survives both fork and exec; an inherited block on SIGTERM would leave
        // the request pending and the child running.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program.c_str(), "Agent", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children_.insert(pid);
        // Running once its executable is the bundle's.
        for (int i = 0; i < 2000; ++i) {
            // Until exec succeeds the link still names the test binary. The error_code overload
            // turns a failed read into an empty path, which just means another try, up to 2000 of
            // them.
            std::error_code ignored;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string() == program) break;
            ::usleep(1000);
        }
        return pid;
    }
    // True when `pid` ended by `signal`; reaps it.
    bool EndedBy(pid_t pid, int signal) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        children_.erase(pid);
        // WTERMSIG means something only after WIFSIGNALED, so a child that exited by itself gives
        // false.
        return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    }

    Testing::TempDir dir_;
    std::set<pid_t> children_;
};

TEST_F(RunningAgents, TheAgentsInsideTheFolderAreStoppedAndNoOther) {
    const std::string agentDir = dir_.MakeDirectory("Halcyra/Agent");
    const pid_t live = RunBundle(agentDir + "/Agent.app");
    const pid_t versioned = RunBundle(agentDir + "/Agent.4100/Agent.app");
    // AgentOld begins with the same letters as Agent, so a plain prefix comparison without the
    // separator would wrongly match it.
    const pid_t elsewhere = RunBundle(dir_.MakeDirectory("Halcyra/AgentOld") + "/Agent.app");

    std::set<int32_t> found;
    // The folder is passed with a trailing slash here and without one below; both forms must find
    // the same agents.
    for (const auto& agent : Bootstrapper::FindAgentsRunningFrom(agentDir + "/")) found.insert(agent.second);
    EXPECT_EQ(found, (std::set<int32_t>{live, versioned}));

    // The ended children are not reaped until EndedBy runs, so the stop must already count such
    // processes as gone.
    EXPECT_TRUE(Bootstrapper::StopAgentsRunningFrom(agentDir));
    EXPECT_TRUE(EndedBy(live, SIGTERM));
    EXPECT_TRUE(EndedBy(versioned, SIGTERM));
    EXPECT_TRUE(Bootstrapper::FindAgentsRunningFrom(agentDir).empty());
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended; TearDown ends it later.
    EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0) << "an agent of another folder runs on";
    EXPECT_TRUE(Bootstrapper::StopAgentsRunningFrom(agentDir)) << "nothing left to stop";
}

TEST_F(RunningAgents, AnAgentThatIgnoresTheRequestIsEndedAndOneThatCannotBeIsReported) {
    struct Case {
        const char* name;
        bool diesOnKill;
        bool stopped;
        std::vector<int> signals;
    } cases[] = {
        {"ended after the grace time", true, true, {SIGTERM, SIGKILL}},
        {"never ends", false, false, {SIGTERM, SIGKILL}},
    };
    for (const Case& c : cases) {
        g_nowNs = 0;
        bool alive = true;
        std::vector<int> sent;
        Bootstrapper::RunningAgentOps ops;
        ops.list = [&alive] {
            Running running{{"/other/Agent.app", 7}};
            if (alive) running.emplace_back("/h/Agent/Agent.app", 42);
            return running;
        };
        ops.signal = [&](int32_t pid, int signal) {
            EXPECT_EQ(pid, 42) << c.name;
            sent.push_back(signal);
            if (signal == SIGKILL && c.diesOnKill) alive = false;
            // Reports the signal as delivered even when the agent lives on, so the outcome has to
            // come from listing again.
            return true;
        };
        EXPECT_EQ(Bootstrapper::StopAgentsRunningFrom("/h/Agent", ops), c.stopped) << c.name;
        EXPECT_EQ(sent, c.signals) << c.name;
        // Time starts at zero for each case, so this proves the full grace time was waited through
        // the seam.
        EXPECT_GE(g_nowNs.load(), uint64_t{Bootstrapper::kAgentStopGraceMs} * 1000000u) << c.name;
    }
}

}  // namespace
