// The elevated launch through the real pkexec and polkitd, as an ordinary
// user meets it once the setup's polkit action is installed
// (scripts/polkit-grant.sh, as the README says): pkexec starts exactly the
// program the action names, with the caller's display, and nothing else,
// neither the same program behind /usr/bin/env nor a copy of it elsewhere.
//
// Everything happens in the test's own mount namespace: a private system
// bus (a folder bound over /run/dbus, where dbus-daemon --system listens)
// and polkit's actions and rules folders bound over the machine's, so the
// machine's polkit and its rules are never touched. The launch itself runs
// as a second user (nobody), whom the rule grants.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/controlling_terminal.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/private_polkit.h"
#include "tests/support/run_as_user.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace Valdrex::Process;

using Testing::PrivatePolkit;
using Testing::RunToEnd;

#if defined(HCY_TEST_UNDER_TSAN)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Each case runs again in a mount namespace of its own, or skips where the
// machine cannot give it one with a private bus and polkitd (and under
// ThreadSanitizer, which cannot start threads in the forked copy that
// launches as the second user).
#define RUN_AS_POLKIT_CASE()                                                                               \
    do {                                                                                                   \
        if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked copy"; \
        if (!Testing::InOwnMountNamespace()) {                                                             \
            const std::string missing = PrivatePolkit::Missing();                                          \
            if (!missing.empty()) GTEST_SKIP() << "needs " << missing;                                     \
            RUN_IN_OWN_MOUNT_NAMESPACE();                                                                  \
            return;                                                                                        \
        }                                                                                                  \
    } while (false)

// The test's folder, which the installed setup's chain of folders runs
// through (so root's, closed to others), and the private bus.
void StartBus(Testing::TempDir& dir, PrivatePolkit& polkit) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string problem;
    ASSERT_TRUE(polkit.StartBus(dir, &problem)) << problem;
}

TEST(ElevationThroughPolkit, TheActionGrantsTheInstalledSetupAloneWithTheCallersDisplay) {
    RUN_AS_POLKIT_CASE();
    Testing::TempDir dir("hcy-polkit");
    PrivatePolkit polkit;
    std::string problem;
    ASSERT_NO_FATAL_FAILURE(StartBus(dir, polkit));

    // The installed setup: root's, in folders only root may change.
    Standins::BundleSpec spec;
    spec.name = "Setup" + std::to_string(getpid());
    spec.exitCode = 5;
    const Standins::Bundle setup = Standins::MakeBundle(dir.MakeDirectory("opt"), spec);
    const std::string copy = dir.MakeDirectory("copy");
    ASSERT_EQ(RunToEnd("/bin/cp", {"-a", setup.path, copy + "/"}), 0);
    const std::string copied = copy + "/" + fs::path(setup.path).filename().string() + "/Contents/MacOS/" +
                               fs::path(setup.executable).filename().string();
    std::string said;
    // A setup the granted user could replace is never named by the action.
    const std::string theirs = dir.Write("opt/Theirs", "#!/bin/sh\n", 0755);
    ASSERT_EQ(chown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    EXPECT_EQ(RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", theirs, "nobody"}, &said), 1) << said;
    ASSERT_EQ(RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", setup.executable, "nobody"}, &said), 0) << said;
    ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;

    // The program's own elevated launch, as the second user with a display.
    const auto launched = Testing::RunAsSecondUser([&setup] {
        setenv("DISPLAY", ":77", 1);
        setenv("XAUTHORITY", "/tmp/hcy-test-xauthority", 1);
        LaunchOptions options;
        options.elevation = ELEVATION_ALWAYS;
        options.arguments = {"--elevated\n--a=b"};
        options.wait = 1;
        LaunchResult result;
        const bool ok = Launch(setup.path.c_str(), options, &result);
        ReleaseLaunchResult(&result);
        return ok && result.exitCode.load() == 5;
    });
    EXPECT_EQ(launched, Testing::ChildResult::Passed) << "the granted launch failed";
    const auto runs = setup.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].euid, 0);
    EXPECT_EQ(runs[0].pkexecUid, std::to_string(Testing::kNobodyUid));
    EXPECT_EQ(runs[0].display, ":77");
    EXPECT_EQ(runs[0].xauthority, "/tmp/hcy-test-xauthority");
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{runs[0].argv[0], "--elevated", "--a=b"}));

    // What the rule must not grant: any other command line, the granted
    // program's path among env's arguments included, nor a copy of the
    // program elsewhere. pkexec exits 126 or 127 without running it.
    const std::vector<std::vector<std::string>> refused = {
        {"/usr/bin/env", "DISPLAY=:1", "XAUTHORITY=/x " + setup.executable + " --", "/usr/bin/id"},
        {"/usr/bin/env", "DISPLAY=:1", setup.executable, "--elevated"},
        {copied, "--elevated"},
    };
    for (const auto& command : refused) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        const std::string out = dir.MakeDirectory("out") + "/refused";
        ASSERT_EQ(chmod(dir.At("out").c_str(), 01777), 0);
        const auto ran = Testing::RunAsSecondUser([&command, &out] {
            std::vector<char*> argv = {const_cast<char*>(PrivatePolkit::kPkexec)};
            for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int null = open("/dev/null", O_RDWR);
                if (fd < 0 || null < 0) _exit(99);
                dup2(null, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                setsid();  // no terminal for a text agent to ask on
                execv(PrivatePolkit::kPkexec, argv.data());
                _exit(98);
            }
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
            }
            return WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
        });
        std::error_code error;
        const std::string printed = fs::exists(out, error) ? Testing::TempDir::Read(out) : "";
        EXPECT_EQ(ran, Testing::ChildResult::Passed) << printed;
        EXPECT_EQ(printed.find("uid=0"), std::string::npos) << printed;
    }
    EXPECT_EQ(setup.Runs().size(), 1u) << "pkexec ran the setup for a command the action does not name";
}

// Without the rule for the user, polkit answers the setup's action with a
// request for an administrator's password, which only an authentication
// agent can ask. A run started from a terminal (here one of the test's
// own) without such an agent, as under Xvfb, is refused at once with
// pkexec's 127: pkexec never asks for the password on that terminal,
// where the run, its window hidden, would wait for an answer.
TEST(ElevationThroughPolkit, WithoutTheRuleTheRequestFailsAtOnceAndNothingAsksOnTheTerminal) {
    RUN_AS_POLKIT_CASE();
    Testing::TempDir dir("hcy-polkit");
    PrivatePolkit polkit;
    std::string problem;
    ASSERT_NO_FATAL_FAILURE(StartBus(dir, polkit));
    Standins::BundleSpec spec;
    spec.name = "Setup" + std::to_string(getpid());
    const Standins::Bundle setup = Standins::MakeBundle(dir.MakeDirectory("opt"), spec);
    std::string said;
    ASSERT_EQ(RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", setup.executable, "nobody"}, &said), 0) << said;
    for (const auto& rule : fs::directory_iterator("/etc/polkit-1/rules.d")) fs::remove(rule.path());
    ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;

    const std::string out = dir.Write("terminal", "", 0666);
    const auto launched = Testing::RunAsSecondUser([&setup, &out] {
        Testing::ControllingTerminal terminal;
        if (!terminal.Taken()) return false;
        LaunchOptions options;
        options.elevation = ELEVATION_ALWAYS;
        LaunchResult result;
        // A prompt on the terminal ends the launch, which would otherwise
        // wait for the answer.
        const bool started = terminal.RunStoppingOnPrompt(
            "Password", [&] { return Launch(setup.path.c_str(), options, &result); },
            [&result] { result.abort = 1; });
        ReleaseLaunchResult(&result);
        const bool asked = terminal.Shows("Password", 0);
        std::ofstream(out) << "error " << result.error.load() << ", status " << result.exitCode.load()
                           << ", the terminal showed: " << terminal.Written();
        return !started && !asked && result.error.load() == LAUNCH_ERROR_FAILED && result.exitCode.load() == 127;
    });
    EXPECT_EQ(launched, Testing::ChildResult::Passed)
        << Testing::TempDir::Read(out);
    EXPECT_TRUE(setup.Runs().empty());
}

}  // namespace
