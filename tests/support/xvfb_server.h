// A private X server for tests that open real windows: Xvfb on a display
// number of its own choosing (-displayfd), no TCP, ended when the object
// goes. Tests skip when the server is not installed (Debian xvfb;
// scripts/install-deps.sh installs it).
#pragma once

#include "tests/support/child_process.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace Testing {

class XvfbServer {
public:
    static constexpr const char* kProgram = "/usr/bin/Xvfb";
    static bool Installed() { return access(kProgram, X_OK) == 0; }

    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { m_reaper.reset(); }

    // Starts the server and waits until it names its display; false (with
    // the reason in `error`) when it does not within 20 seconds.
    bool Start(std::string* error) {
        // No reset when the last client leaves: a next client's connection
        // would otherwise race the reset and be refused.
        m_server = StartProgram(kProgram,
                                {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
        if (!m_server) {
            *error = std::string("cannot start ") + kProgram;
            return false;
        }
        m_reaper = std::make_unique<ChildReaper>();
        m_reaper->Add(m_server);
        std::string number;
        if (!ReadUntil(*m_server, &number, "\n", 20)) {
            *error = "Xvfb gave no display number";
            return false;
        }
        m_name = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    // ":<number>", for DISPLAY and XOpenDisplay.
    const std::string& Name() const { return m_name; }

private:
    std::shared_ptr<Platform::ChildProcess> m_server;
    std::unique_ptr<ChildReaper> m_reaper;
    std::string m_name;
};

}  // namespace Testing
