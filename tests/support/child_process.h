// Programs that a test starts (an X server, the stand-in platform, the
// program under test): spawned with an argument vector, their output read
// until a text shows, and every one of them ended however the test leaves.
//
//     Testing::ChildReaper reaper;                  // declared first, ends last
//     auto server = Testing::StartProgram("/usr/bin/Xvfb", {...});
//     reaper.Add(server);
//     std::string said;
//     ASSERT_TRUE(Testing::ReadUntil(*server, &said, "\n", 20));
#pragma once

#include "platform/process_spawn.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Testing {

// The started child, or null when it cannot be executed.
inline std::shared_ptr<Platform::ChildProcess> StartProgram(
    const std::string& program, std::vector<std::string> arguments,
    Platform::ChildOutput output = Platform::ChildOutput::Pipe) {
    Platform::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.output = output;
    request.nullInput = true;
    int error = 0;
    return Platform::Spawn(request, &error);
}

// Appends the child's output to `output` until it holds `text`; false when
// the output ends or `seconds` pass first.
inline bool ReadUntil(Platform::ChildProcess& child, std::string* output, const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (output->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !child.ReadOutput(output, 1 << 20, 100)) {
            return output->find(text) != std::string::npos;
        }
    }
    return true;
}

// Ends the children still running, newest first, with SIGTERM (and SIGKILL
// after ten seconds), so that none outlives the test.
class ChildReaper {
public:
    ChildReaper() = default;
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper() {
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
            if ((*it)->WaitForExit(0)) continue;
            (*it)->Signal(SIGTERM);
            if (!(*it)->WaitForExit(10000)) {
                (*it)->Signal(SIGKILL);
                (*it)->WaitForExit(5000);
            }
        }
    }

    void Add(std::shared_ptr<Platform::ChildProcess> child) {
        if (child) m_children.push_back(std::move(child));
    }

private:
    std::vector<std::shared_ptr<Platform::ChildProcess>> m_children;
};

}  // namespace Testing
