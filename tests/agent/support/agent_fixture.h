// Shared pieces of the agent tests: a clock for the connect loop that
// advances at once, and a test folder holding a program bundle whose
// option file points the agent client at the fake agent beside it.
#pragma once

#include "agent/connection/connect_clock.h"
#include "tests/support/temp_dir.h"
#include "platform/settings.h"
#include "tools/standins/bundle.h"
#include "tools/standins/fake_agent/fake_agent.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace AgentTest {

// Sleeps advance the clock by the asked time but take only `realMs`.
class FastClock final : public Agent::ConnectClock {
public:
    explicit FastClock(uint32_t realMs = 0) : m_realMs(realMs) {}
    uint64_t NowMs() override { return m_now.load(); }
    void SleepMs(uint32_t milliseconds) override {
        m_now += milliseconds;
        m_slept += milliseconds;
        if (m_realMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_realMs));
    }
    uint64_t Slept() const { return m_slept.load(); }

private:
    std::atomic<uint64_t> m_now{1000000};
    std::atomic<uint64_t> m_slept{0};
    uint32_t m_realMs;
};

// <tmp>/Setup.app with Setup.DEBUG saying "agentdir=<tmp>", and the fake
// agent bundle <tmp>/Agent.app. The folder name stays short: the pipe names
// derive from it and socket paths hold at most 107 bytes.
class AgentFolder {
public:
    AgentFolder() : agent(dir.path()) {
        std::filesystem::create_directories(program);
        std::ofstream(dir.path() + "/Setup.DEBUG") << "agentdir=" << dir.path() << "\n";
        // Only its owner may write it, whatever the umask: a run as root
        // reads no other.
        std::filesystem::permissions(dir.path() + "/Setup.DEBUG", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        std::filesystem::permissions(dir.path() + "/Setup.DEBUG",
                                     std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        // A run with administrator rights starts the agent itself, never
        // through the elevation helper; should it ask, it meets a stand-in
        // that fails, never the real one.
        std::filesystem::create_directories(dir.path() + "/helper");
        const std::string helper =
            Standins::MakeElevationHelper(dir.path() + "/helper", Standins::ElevationMode::Fail).program;
        Platform::SetSettingOverride([helper](const std::string& name) -> std::optional<std::string> {
            if (name == "ElevationHelper") return helper;
            return std::nullopt;
        });
    }
    ~AgentFolder() {
        agent.Stop();
        Platform::SetSettingOverride({});
    }
    Testing::TempDir dir{"hcy-ag"};
    std::string program = dir.path() + "/Setup.app";
    Standins::FakeAgent agent;
};

}  // namespace AgentTest
