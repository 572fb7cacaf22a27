// A system bus and polkitd of a test's own, for tests of the elevated
// restart through the real pkexec: in the test's own mount namespace
// (tests/support/own_mount_namespace.h), folders of the test are bound over
// /run/dbus (where dbus-daemon --system listens and pkexec connects) and
// over polkit's actions and rules folders (the actions the machine has are
// copied in), so neither the machine's bus nor its polkit rules are seen or
// touched. Both daemons end with the object.
//
//     if (!Testing::PrivatePolkit::Missing().empty()) GTEST_SKIP() << ...;
//     Testing::PrivatePolkit polkit;
//     ASSERT_TRUE(polkit.StartBus(dir, &problem)) << problem;
//     ... install the action and the rule (scripts/polkit-grant.sh) ...
//     ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace Testing {

// Runs `program` to its end; its exit status (-1 when it does not end
// within a minute). `said` (when given) receives what it printed.
inline int RunToEnd(const std::string& program, std::vector<std::string> arguments, std::string* said = nullptr) {
    auto child = StartProgram(program, std::move(arguments));
    if (!child) return -1;
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child->WaitForExit(0) && std::chrono::steady_clock::now() < deadline) child->ReadOutput(&output, 1 << 16, 100);
    while (child->ReadOutput(&output, 1 << 16, 10)) {
    }
    if (said != nullptr) *said = output;
    return child->WaitForExit(0) ? child->ExitStatus() : -1;
}

class PrivatePolkit {
public:
    static constexpr const char* kPkexec = "/usr/bin/pkexec";
    static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
    static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
    static constexpr const char* kDbusSend = "/usr/bin/dbus-send";

    // What the machine lacks for it (with the reason), or empty.
    static std::string Missing() {
        if (::geteuid() != 0) return "root, for a private system bus and polkit folders in a mount namespace";
        for (const char* program : {kPkexec, kPolkitd, kDbusDaemon, kDbusSend}) {
            if (::access(program, X_OK) != 0)
                return std::string(program) + " (Debian pkexec, polkitd, dbus-daemon, dbus-bin; scripts/install-deps.sh)";
        }
        struct stat info;
        if (::stat(kPkexec, &info) != 0 || (info.st_mode & S_ISUID) == 0 || info.st_uid != 0) return "a setuid pkexec";
        return "";
    }

    PrivatePolkit() = default;
    PrivatePolkit(const PrivatePolkit&) = delete;
    PrivatePolkit& operator=(const PrivatePolkit&) = delete;

    // Binds the folders (below `dir`) and starts the bus.
    bool StartBus(TempDir& dir, std::string* problem) {
        if (!BindOver(dir.At("polkit-bus"), "/run/dbus", false) ||
            !BindOver(dir.At("polkit-actions"), "/usr/share/polkit-1/actions", true) ||
            !BindOver(dir.At("polkit-rules"), "/etc/polkit-1/rules.d", false)) {
            *problem = std::string("cannot bind the test's folders over polkit's and the bus's: ") + std::strerror(errno);
            return false;
        }
        m_bus = StartProgram(kDbusDaemon, {"--system", "--nofork", "--nopidfile", "--nosyslog"});
        if (!m_bus) return Fail(problem, "cannot start dbus-daemon");
        m_reaper.Add(m_bus);
        // The bus answers once its socket is there.
        const bool up = WaitFor([] {
            return RunToEnd(kDbusSend, {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                        "org.freedesktop.DBus.GetId"}) == 0;
        });
        return up || Fail(problem, "the private system bus does not answer");
    }

    // polkitd reads the actions and rules there are as it starts.
    bool StartPolkitd(std::string* problem) {
        m_polkitd = StartProgram(kPolkitd, {"--no-debug"});
        if (!m_polkitd) return Fail(problem, "cannot start polkitd");
        m_reaper.Add(m_polkitd);
        const bool up = WaitFor([] {
            std::string said;
            RunToEnd(kDbusSend, {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"},
                     &said);
            return said.find("boolean true") != std::string::npos;
        });
        return up || Fail(problem, "polkitd did not take its name on the private bus");
    }

private:
    static bool Fail(std::string* problem, const char* text) {
        *problem = text;
        return false;
    }

    // A folder of the test bound over `target`, starting with a copy of
    // what `target` holds when `keep` is set.
    static bool BindOver(const std::string& folder, const std::string& target, bool keep) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::create_directories(folder, error);
        if (keep) fs::copy(target, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error || ::chmod(folder.c_str(), 0755) != 0) return false;
        return ::mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    template <class Condition>
    static bool WaitFor(const Condition& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    ChildReaper m_reaper;  // first: it goes last
    std::shared_ptr<Platform::ChildProcess> m_bus, m_polkitd;
};

}  // namespace Testing
