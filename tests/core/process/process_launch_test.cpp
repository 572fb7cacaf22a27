#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/process/process.h"
#include "platform/settings.h"
#include "tests/support/controlling_terminal.h"
#include "tests/support/run_as_user.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace {

using namespace Valdrex::Process;
namespace fs = std::filesystem;

std::string Real(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::canonical(path, ignored).string();
}

size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Processes whose executable is `program`.
size_t RunningCopies(const std::string& program) {
    const std::string wanted = Real(program);
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored).string() == wanted) ++n;
    }
    return n;
}

class ProcessLaunch : public ::testing::Test {
protected:
    // Elevated launches pass this session's display on (behind env): the
    // tests run without one unless they set it.
    void SetUp() override {
        for (auto& [name, value] : display_) {
            if (const char* set = std::getenv(name)) value = set;
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (pid_t pid : started_) kill(pid, SIGKILL);
        Platform::SetSettingOverride({});
        Detail::SetMonitorClock(nullptr);
        Detail::SetElevationTimeout(0);
        Detail::SetRightsCheck(nullptr);
        for (const auto& [name, value] : display_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }

    // A bundle with a name no parallel test uses, so queries find only it.
    Standins::Bundle MakeBundle(Standins::BundleSpec spec = {}) {
        spec.name = "Pl" + std::to_string(getpid()) + "x" + std::to_string(bundles_++);
        return Standins::MakeBundle(dir_.path(), spec);
    }

    // The helper setting names a stand-in. Only a process without
    // administrator rights asks the helper, so the launches take that road
    // (also when the test runs as root) unless `withoutRights` is false.
    Standins::ElevationHelper UseHelper(Standins::ElevationMode mode, bool withoutRights = true) {
        if (withoutRights) Detail::SetRightsCheck([] { return false; });
        const std::string folder = dir_.path() + "/helper" + std::to_string(helpers_++);
        std::filesystem::create_directory(folder);
        Standins::ElevationHelper helper = Standins::MakeElevationHelper(folder, mode);
        const std::string program = helper.program;
        Platform::SetSettingOverride([program](const std::string& name) -> std::optional<std::string> {
            if (name == "ElevationHelper") return program;
            return std::nullopt;
        });
        return helper;
    }

    void KillLater(int32_t pid) {
        if (pid > 0) started_.push_back(pid);
    }

    Testing::TempDir dir_;
    std::vector<pid_t> started_;
    int bundles_ = 0;
    int helpers_ = 0;
    std::pair<const char*, std::optional<std::string>> display_[2] = {{"DISPLAY", std::nullopt},
                                                                     {"XAUTHORITY", std::nullopt}};
};

enum class Path { Elevated, Task, Application };

LaunchOptions OptionsFor(Path path) {
    LaunchOptions options;
    options.elevation = path == Path::Elevated ? ELEVATION_ALWAYS : ELEVATION_NEVER;
    if (path == Path::Task) options.launchFlags = LAUNCH_FLAG_TASK;
    options.wait = 1;
    return options;
}

TEST_F(ProcessLaunch, EachPathSplitsArgumentsByItsOwnRule) {
    const std::vector<std::string> given = {"--one\n\"two words\"\n\n$(id);x", "", "last"};
    const std::vector<std::string> split = {"--one", "\"two words\"", "$(id);x", "last"};
    const struct {
        Path path;
        std::vector<std::string> expected;
    } cases[] = {
        {Path::Elevated, split},
        {Path::Task, split},
        {Path::Application, given},  // each element one argument, as it stands
    };
    for (const auto& c : cases) {
        Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
        Standins::Bundle bundle = MakeBundle();
        LaunchOptions options = OptionsFor(c.path);
        options.arguments = given;
        LaunchResult result;
        ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result)) << static_cast<int>(c.path);
        ReleaseLaunchResult(&result);
        EXPECT_EQ(result.error.load(), LAUNCH_ERROR_NONE);
        EXPECT_EQ(result.state.load(), LAUNCH_STATE_ENDED);

        const auto runs = bundle.Runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()), c.expected);
        EXPECT_EQ(runs[0].pid, result.pid.load());
        EXPECT_EQ(helper.Runs().size(), c.path == Path::Elevated ? 1u : 0u);
        if (c.path == Path::Elevated) {
            // The elevated copy knows who asked for it.
            EXPECT_EQ(runs[0].pkexecUid, std::to_string(getuid()));
            EXPECT_EQ(helper.Runs()[0].argv.at(1), Real(bundle.executable));
        }
    }
}

TEST_F(ProcessLaunch, TaskRunsInTheGivenWorkingFolderAndReportsItsExitCode) {
    Standins::BundleSpec spec;
    spec.exitCode = 42;
    Standins::Bundle bundle = MakeBundle(spec);
    std::filesystem::create_directory(dir_.path() + "/work");
    LaunchOptions options = OptionsFor(Path::Task);
    options.workingDirectory = dir_.path() + "/work";
    std::atomic<int> exits{0};
    options.onExit = [](void* argument) { ++*static_cast<std::atomic<int>*>(argument); };
    options.onExitArgument = &exits;
    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.executable.c_str(), options, &result));
    ReleaseLaunchResult(&result);
    EXPECT_EQ(result.exitCode.load(), 42);
    EXPECT_EQ(result.state.load(), LAUNCH_STATE_ENDED);
    EXPECT_EQ(exits.load(), 1);
    ASSERT_EQ(bundle.Runs().size(), 1u);
    EXPECT_EQ(bundle.Runs()[0].workingDirectory, Real(dir_.path() + "/work"));
    EXPECT_EQ(result.monitor, nullptr);
}

// The program an application launch started is our child, so its status
// is known (the agent client tells a hand-over from a failure by it); a
// running copy it reused has none for us.
TEST_F(ProcessLaunch, ApplicationLaunchEndsWithTheStatusOfWhatItStarted) {
    Standins::BundleSpec spec;
    spec.exitCode = 9;
    Standins::Bundle bundle = MakeBundle(spec);
    std::atomic<int> exits{0};
    LaunchOptions options = OptionsFor(Path::Application);
    options.onExit = [](void* argument) { ++*static_cast<std::atomic<int>*>(argument); };
    options.onExitArgument = &exits;
    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
    ReleaseLaunchResult(&result);
    EXPECT_EQ(result.state.load(), LAUNCH_STATE_ENDED);
    EXPECT_EQ(result.exitCode.load(), 9);
    EXPECT_EQ(exits.load(), 1);
}

TEST_F(ProcessLaunch, HelperGrantRefuseAndFailGiveNoneNotAuthorizedAndFailed) {
    const struct {
        Standins::ElevationMode mode;
        bool ok;
        int32_t error;
        size_t programRuns;
        int32_t exitCode;  // the program's, or the helper's own answer
    } cases[] = {
        {Standins::ElevationMode::Grant, true, LAUNCH_ERROR_NONE, 1, 3},
        {Standins::ElevationMode::Refuse, false, LAUNCH_ERROR_NOT_AUTHORIZED, 0, 126},
        {Standins::ElevationMode::Fail, false, LAUNCH_ERROR_FAILED, 0, 127},
    };
    for (const auto& c : cases) {
        Standins::ElevationHelper helper = UseHelper(c.mode);
        Standins::BundleSpec spec;
        spec.exitCode = 3;
        Standins::Bundle bundle = MakeBundle(spec);
        LaunchResult result;
        EXPECT_EQ(Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result), c.ok);
        ReleaseLaunchResult(&result);
        EXPECT_EQ(result.error.load(), c.error);
        EXPECT_EQ(result.state.load(), c.ok ? LAUNCH_STATE_ENDED : LAUNCH_STATE_STARTING);
        EXPECT_EQ(result.exitCode.load(), c.exitCode);
        EXPECT_EQ(helper.Runs().size(), 1u);
        EXPECT_EQ(bundle.Runs().size(), c.programRuns);
        if (!c.ok) {
            // The log says what the helper answered.
            const Valdrex::ErrorChain* newest = Valdrex::ErrorState::Current().chain;
            ASSERT_NE(newest, nullptr);
            EXPECT_NE(newest->message.find(std::to_string(c.exitCode)), std::string::npos) << newest->message;
        }
    }
}

// The helper is asked for the program and its arguments alone, so that
// what polkit grants is exactly that program: nothing of the environment
// goes on the command line. The display reaches the program as the helper
// keeps it (pkexec, for an action with allow_gui; the stand-in alike).
TEST_F(ProcessLaunch, TheHelperIsAskedForTheProgramAloneAndTheDisplayStillReachesIt) {
    const struct {
        const char* display;
        const char* xauthority;
    } cases[] = {
        {":42", "/tmp/x auth=file"},
        {":7.0", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "no display");
        c.display != nullptr ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.xauthority != nullptr ? setenv("XAUTHORITY", c.xauthority, 1) : unsetenv("XAUTHORITY");
        Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
        Standins::Bundle bundle = MakeBundle();
        LaunchOptions options = OptionsFor(Path::Elevated);
        options.arguments = {"--elevated\n--a=b"};
        LaunchResult result;
        EXPECT_TRUE(Launch(bundle.path.c_str(), options, &result));
        ReleaseLaunchResult(&result);
        const auto asked = helper.Runs();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].argv, (std::vector<std::string>{asked[0].argv[0], Real(bundle.executable), "--elevated",
                                                           "--a=b"}));
        const auto runs = bundle.Runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].display, c.display != nullptr ? c.display : "");
        EXPECT_EQ(runs[0].xauthority, c.xauthority != nullptr ? c.xauthority : "");
        EXPECT_EQ(runs[0].argv, (std::vector<std::string>{runs[0].argv[0], "--elevated", "--a=b"}));
        EXPECT_EQ(runs[0].pid, result.pid.load()) << "run in the helper's place";
        EXPECT_EQ(runs[0].pkexecUid, std::to_string(getuid()));
    }
}

// A helper that passes its descriptors on to the program still hands over
// at its exec: the launch is started at once, and the program (the pid the
// helper ran it in) is never signalled as a helper that did not answer.
TEST_F(ProcessLaunch, AHelperThatPassesDescriptorsOnHandsOverAndTheProgramIsNeverSignalled) {
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::GrantPassingDescriptors);
    Standins::BundleSpec spec;
    spec.sleepMs = 20000;
    Standins::Bundle bundle = MakeBundle(spec);
    // Far beyond any hand-over on a loaded machine: the launch must not wait for it.
    Detail::SetElevationTimeout(20000);
    LaunchOptions options = OptionsFor(Path::Elevated);
    options.wait = 0;
    LaunchResult result;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result)) << result.error.load();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    KillLater(result.pid);
    EXPECT_EQ(result.error.load(), LAUNCH_ERROR_NONE);
    for (int i = 0; i < 2000 && bundle.Runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(bundle.Runs().size(), 1u);
    EXPECT_EQ(bundle.Runs()[0].pid, result.pid.load());
    EXPECT_TRUE(Exists(result.pid)) << "the program was ended";
    EXPECT_EQ(result.state.load(), LAUNCH_STATE_RUNNING);
    ReleaseLaunchResult(&result);
}

// A helper that bears the program's own name could never be told from it.
TEST_F(ProcessLaunch, AHelperNamedAsTheProgramIsRefused) {
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
    Standins::Bundle bundle = MakeBundle();
    const std::string twin = dir_.path() + "/twin/" + fs::path(bundle.executable).filename().string();
    fs::create_directories(fs::path(twin).parent_path());
    fs::copy_file(helper.program, twin);
    fs::copy_file(helper.program + ".conf", twin + ".conf");
    Platform::SetSettingOverride([twin](const std::string& name) -> std::optional<std::string> {
        if (name == "ElevationHelper") return twin;
        return std::nullopt;
    });
    LaunchResult result;
    EXPECT_FALSE(Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result));
    EXPECT_EQ(result.error.load(), LAUNCH_ERROR_FAILED);
    EXPECT_TRUE(bundle.Runs().empty());
}

// A prompt nobody answers must neither hold the launch for ever nor stay
// up after the launch gave up.
TEST_F(ProcessLaunch, UnansweredElevationEndsOnTheTimeOutOrTheAbortFlag) {
    const struct {
        const char* name;
        bool abort;  // else the time-out ends it
        int32_t error;
        // The helper setting names a wrapper that runs the asking helper
        // in its own place: a change of name is not yet the hand-over.
        bool wrapped;
    } cases[] = {
        {"time-out", false, LAUNCH_ERROR_TIMEOUT, false},
        {"abort flag", true, LAUNCH_ERROR_ABORTED, false},
        {"time-out behind a wrapper", false, LAUNCH_ERROR_TIMEOUT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Stall);
        if (c.wrapped) {
            const std::string wrapper = dir_.path() + "/wrapper" + std::to_string(helpers_);
            { std::ofstream(wrapper) << "#!/bin/sh\nexec '" << helper.program << "' \"$@\"\n"; }
            ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
            Platform::SetSettingOverride([wrapper](const std::string& name) -> std::optional<std::string> {
                if (name == "ElevationHelper") return wrapper;
                return std::nullopt;
            });
        }
        Standins::Bundle bundle = MakeBundle();
        // The abort case must end on the flag, long before its time-out.
        Detail::SetElevationTimeout(c.abort ? 60000 : 100);
        LaunchResult result;
        std::thread owner;
        if (c.abort) {
            owner = std::thread([&result, &helper] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (helper.Runs().empty() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                result.abort = 1;
            });
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result));
        const auto took = std::chrono::steady_clock::now() - start;
        if (owner.joinable()) owner.join();
        ReleaseLaunchResult(&result);
        EXPECT_EQ(result.error.load(), c.error);
        EXPECT_EQ(result.state.load(), LAUNCH_STATE_STARTING);
        EXPECT_LT(took, std::chrono::seconds(30));  // the helper itself gives up after 60 s
        EXPECT_TRUE(bundle.Runs().empty());
        EXPECT_EQ(RunningCopies(helper.program), 0u) << "the helper was left asking";
    }
}

// A run started from a terminal hides its window while the helper asks:
// the helper must ask through the session's own agent (the desktop's
// dialog), never for a password on that terminal, where nobody looks and
// the run would wait for the answer. Where no agent answers, the request
// fails at once (pkexec's 127). The run lives in a forked child whose
// controlling terminal the test reads; the helper asks there when it can.
TEST_F(ProcessLaunch, AnElevationNeverAsksOnTheTerminalTheRunWasStartedFrom) {
#if defined(HCY_TEST_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the forked copy that has the terminal";
#endif
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::AskOnTerminal);
    Standins::Bundle bundle = MakeBundle();
    Detail::SetElevationTimeout(60000);
    constexpr int kAskedOnTheTerminal = 1, kNotTheHelpersRefusal = 3, kNoTerminal = 10;
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        Testing::ControllingTerminal terminal;
        if (!terminal.Taken()) _exit(kNoTerminal);
        LaunchResult result;
        // A prompt on the terminal ends the launch, which would otherwise
        // wait for the answer.
        const bool started = terminal.RunStoppingOnPrompt(
            "Password", [&] { return Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result); },
            [&result] { result.abort = 1; });
        ReleaseLaunchResult(&result);
        if (terminal.Shows("Password", 0)) _exit(kAskedOnTheTerminal);
        const bool refused = !started && result.error.load() == LAUNCH_ERROR_FAILED &&
                             result.exitCode.load() == Standins::kElevationFailedExit;
        _exit(refused ? 0 : kNotTheHelpersRefusal);
    }
    int status = -1;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the helper asked on the terminal; 3: the launch did not fail with the "
                                         "helper's 127; 10: no terminal for the test";
    EXPECT_EQ(helper.Runs().size(), 1u);
    EXPECT_TRUE(bundle.Runs().empty());
}

// The helper hands over by running the program in its place; a program
// that at once runs another in its own place (or names itself apart from
// its file) must still count as started, however late we first look.
TEST_F(ProcessLaunch, ElevatedProgramThatExecsAnotherAtOnceIsStartedEveryTime) {
    UseHelper(Standins::ElevationMode::Grant);
    const std::string target = dir_.path() + "/execs-at-once";
    { std::ofstream(target) << "#!/bin/sh\nexec sleep 60\n"; }
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    // A bound per start that no hand-over on a loaded machine comes near.
    Detail::SetElevationTimeout(20000);
    constexpr int kStarts = 200;
    constexpr int kThreads = 4;
    std::atomic<int> timedOut{0}, failed{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < kStarts / kThreads; ++i) {
                LaunchOptions options = OptionsFor(Path::Elevated);
                options.wait = 0;
                LaunchResult result;
                if (!Launch(target.c_str(), options, &result)) {
                    ++(result.error.load() == LAUNCH_ERROR_TIMEOUT ? timedOut : failed);
                }
                if (result.pid.load() > 0) kill(result.pid.load(), SIGKILL);
                ReleaseLaunchResult(&result);
            }
        });
    }
    for (std::thread& starter : starters) starter.join();
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(ProcessLaunch, ElevationWhenRootIsAPlainLaunchWithoutTheRights) {
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
    Standins::Bundle bundle = MakeBundle();
    LaunchOptions options = OptionsFor(Path::Application);
    options.elevation = ELEVATION_WHEN_ROOT;
    options.arguments = {"a\nb"};
    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
    ReleaseLaunchResult(&result);
    EXPECT_TRUE(helper.Runs().empty());
    ASSERT_EQ(bundle.Runs().size(), 1u);
    EXPECT_EQ(bundle.Runs()[0].argv, (std::vector<std::string>{bundle.Runs()[0].argv[0], "a\nb"}));
}

// A process that already has administrator rights never asks for them: a
// root run on a machine without a polkit daemon, where pkexec fails with
// "Error getting authority", still starts the agent. The helper setting
// names a stand-in that fails as that pkexec does; it must never start.
TEST_F(ProcessLaunch, AProcessWithTheRightsNeverAsksTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a process with administrator rights skips the helper";
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Fail, false);
    for (const int32_t elevation : {int32_t{ELEVATION_ALWAYS}, int32_t{ELEVATION_WHEN_ROOT}}) {
        for (const Path path : {Path::Task, Path::Application}) {
            SCOPED_TRACE("elevation " + std::to_string(elevation) + ", path " + std::to_string(static_cast<int>(path)));
            Standins::Bundle bundle = MakeBundle();
            LaunchOptions options = OptionsFor(path);
            options.elevation = elevation;
            options.arguments = {"--locale=enUS\n--session=s1"};
            LaunchResult result;
            ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
            ReleaseLaunchResult(&result);
            EXPECT_EQ(result.error.load(), LAUNCH_ERROR_NONE);
            const auto runs = bundle.Runs();
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].euid, 0);
            EXPECT_EQ(runs[0].pid, result.pid.load());
            // Still the elevated launch's argument rule.
            EXPECT_EQ(runs[0].argv, (std::vector<std::string>{runs[0].argv[0], "--locale=enUS", "--session=s1"}));
        }
    }
    // What may run with administrator rights is the same rule as through
    // the helper: a program others can change is refused.
    Standins::Bundle writable = MakeBundle();
    struct stat info;
    ASSERT_EQ(stat(writable.executable.c_str(), &info), 0);
    ASSERT_EQ(chmod(writable.executable.c_str(), (info.st_mode & 07777) | S_IWOTH), 0);
    LaunchResult refused;
    EXPECT_FALSE(Launch(writable.path.c_str(), OptionsFor(Path::Elevated), &refused));
    EXPECT_EQ(refused.error.load(), LAUNCH_ERROR_FAILED);
    EXPECT_TRUE(writable.Runs().empty());
    EXPECT_TRUE(helper.Runs().empty()) << "the helper was asked";
}

// A copy with root's rights that acts for a user starts programs as that
// user: what the user's group shares with them (the agent of a shared
// installation) is theirs to start, though the helper is never given it.
TEST_F(ProcessLaunch, ACopyActingForAUserStartsTheirGroupSharedProgramAsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a process with administrator rights acts for a user";
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Fail, false);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string shared = dir_.path() + "/shared";
    fs::create_directory(shared);
    Standins::BundleSpec spec;
    spec.name = "Gs" + std::to_string(getpid());
    Standins::Bundle bundle = Standins::MakeBundle(shared, spec);
    const gid_t group = 64123;
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
        ASSERT_EQ(lchown(entry.path().c_str(), Testing::kNobodyUid, group), 0);
        ASSERT_EQ(chmod(entry.path().c_str(), 0775), 0);
    }
    ASSERT_EQ(chown(shared.c_str(), Testing::kNobodyUid, group), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    Testing::ActingForUser acting(Testing::kNobodyUid);
    LaunchOptions options = OptionsFor(Path::Application);
    options.elevation = ELEVATION_WHEN_ROOT;
    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
    ReleaseLaunchResult(&result);
    const auto runs = bundle.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].euid, static_cast<int>(Testing::kNobodyUid));
    EXPECT_TRUE(helper.Runs().empty());
}

TEST_F(ProcessLaunch, ElevatedLaunchTakesAtMost49Arguments) {
    for (size_t count : {size_t{49}, size_t{50}}) {
        Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
        Standins::Bundle bundle = MakeBundle();
        LaunchOptions options = OptionsFor(Path::Elevated);
        std::string lines;
        for (size_t i = 0; i < count; ++i) lines += "--a" + std::to_string(i) + "\n";
        options.arguments = {lines};
        LaunchResult result;
        const bool ok = Launch(bundle.path.c_str(), options, &result);
        ReleaseLaunchResult(&result);
        if (count == 49) {
            EXPECT_TRUE(ok);
            ASSERT_EQ(bundle.Runs().size(), 1u);
            EXPECT_EQ(bundle.Runs()[0].argv.size(), 50u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(result.error.load(), LAUNCH_ERROR_TOO_MANY_ARGUMENTS);
            EXPECT_TRUE(helper.Runs().empty()) << "refused before anyone is asked";
        }
    }
}

TEST_F(ProcessLaunch, ElevatedLaunchRefusesProgramsOthersCanWrite) {
    for (const char* which : {"executable", "macos folder", "bundle", "parent folder"}) {
        const std::string parent = dir_.path() + "/" + std::to_string(bundles_);
        std::filesystem::create_directory(parent);
        Standins::BundleSpec spec;
        spec.name = "Open";
        Standins::Bundle bundle = Standins::MakeBundle(parent, spec);
        ++bundles_;
        const std::string target = std::string(which) == "executable"     ? bundle.executable
                                   : std::string(which) == "macos folder" ? bundle.path + "/Contents/MacOS"
                                   : std::string(which) == "bundle"       ? bundle.path
                                                                          : parent;
        struct stat info;
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        ASSERT_EQ(chmod(target.c_str(), (info.st_mode & 07777) | S_IWOTH), 0);
        Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
        LaunchResult result;
        EXPECT_FALSE(Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result)) << which;
        ReleaseLaunchResult(&result);
        EXPECT_EQ(result.error.load(), LAUNCH_ERROR_FAILED) << which;
        EXPECT_TRUE(helper.Runs().empty()) << which;
        chmod(target.c_str(), info.st_mode & 07777);
    }
}

TEST_F(ProcessLaunch, UnwatchedElevatedOutputNeitherBlocksNorLeaks) {
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
    Standins::BundleSpec spec;
    spec.stdoutText = std::string(256 * 1024, 'x');  // more than a pipe holds
    Standins::Bundle bundle = MakeBundle(spec);
    LaunchOptions options = OptionsFor(Path::Elevated);
    options.wait = 0;

    const size_t before = OpenDescriptors();
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, nullptr));
    EXPECT_EQ(OpenDescriptors(), before);

    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
    KillLater(result.pid);
    // The program is not blocked on its output: it ends by itself.
    for (int i = 0; i < 500 && result.state.load() != LAUNCH_STATE_ENDED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(result.state.load(), LAUNCH_STATE_ENDED);
    ReleaseLaunchResult(&result);
}

TEST_F(ProcessLaunch, AbortEndsTheMonitorAndLeavesTheProcessRunning) {
    Standins::BundleSpec spec;
    spec.sleepMs = 20000;
    Standins::Bundle bundle = MakeBundle(spec);
    for (Path path : {Path::Task, Path::Application}) {
        LaunchOptions options = OptionsFor(path);
        options.wait = 0;
        LaunchResult result;
        ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
        KillLater(result.pid);
        EXPECT_NE(result.monitor, nullptr);
        ReleaseLaunchResult(&result);
        EXPECT_EQ(result.error.load(), LAUNCH_ERROR_ABORTED);
        EXPECT_EQ(result.state.load(), LAUNCH_STATE_RUNNING);
        EXPECT_TRUE(Exists(result.pid));
    }
}

TEST_F(ProcessLaunch, ProgramsGetNoDescriptorOfOursButTheStandardStreams) {
    UseHelper(Standins::ElevationMode::Grant);
    Standins::BundleSpec spec;
    spec.sleepMs = 20000;
    Standins::Bundle bundle = MakeBundle(spec);
    for (Path path : {Path::Elevated, Path::Task, Path::Application}) {
        // Like the sockets libcurl opens: no close-on-exec.
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        LaunchOptions options = OptionsFor(path);
        options.wait = 0;
        LaunchResult result;
        ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));
        KillLater(result.pid);
        close(ends[1]);
        // Our write end was the only one: the read end sees the hang-up at once.
        pollfd entry{ends[0], POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 2000), 1) << static_cast<int>(path);
        EXPECT_NE(entry.revents & POLLHUP, 0) << static_cast<int>(path);
        close(ends[0]);
        ReleaseLaunchResult(&result);
    }
}

uint64_t g_fakeNow = 0;
uint64_t FakeClock() { return g_fakeNow += 400; }

TEST_F(ProcessLaunch, TimeOutEndsTheMonitor) {
    Standins::BundleSpec spec;
    spec.sleepMs = 20000;
    Standins::Bundle bundle = MakeBundle(spec);
    Detail::SetMonitorClock(FakeClock);
    LaunchOptions options = OptionsFor(Path::Task);
    options.timeout = 1000;
    bool called = false;
    options.onExit = [](void* argument) { *static_cast<bool*>(argument) = true; };
    options.onExitArgument = &called;
    LaunchResult result;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &result));  // waits for the monitor
    KillLater(result.pid);
    ReleaseLaunchResult(&result);
    EXPECT_EQ(result.error.load(), LAUNCH_ERROR_TIMEOUT);
    EXPECT_EQ(result.state.load(), LAUNCH_STATE_RUNNING);
    EXPECT_FALSE(called);
}

TEST_F(ProcessLaunch, BadPathsAreRefusedBeforeAnythingStarts) {
    Standins::ElevationHelper helper = UseHelper(Standins::ElevationMode::Grant);
    std::filesystem::create_directories(dir_.path() + "/Empty.app/Contents/MacOS");
    const std::string tooLong = dir_.path() + "/" + std::string(1100, 'a');
    for (const std::string& path : {dir_.path() + "/missing.app", dir_.path() + "/Empty.app", tooLong,
                                    std::string()}) {
        for (Path kind : {Path::Elevated, Path::Task, Path::Application}) {
            LaunchResult result;
            EXPECT_FALSE(Launch(path.c_str(), OptionsFor(kind), &result)) << path;
            EXPECT_EQ(result.error.load(), LAUNCH_ERROR_BAD_PATH) << path;
            EXPECT_EQ(result.state.load(), LAUNCH_STATE_STARTING);
            EXPECT_EQ(result.monitor, nullptr);
        }
    }
    EXPECT_TRUE(helper.Runs().empty());
}

TEST_F(ProcessLaunch, AProgramThatCannotRunFails) {
    const std::string plain = dir_.path() + "/not-executable";
    { std::ofstream(plain) << "data"; }
    for (Path kind : {Path::Task, Path::Application}) {
        LaunchResult result;
        EXPECT_FALSE(Launch(plain.c_str(), OptionsFor(kind), &result));
        EXPECT_EQ(result.error.load(), LAUNCH_ERROR_FAILED);
        // Recorded under the launcher's own component number.
        const Valdrex::ErrorChain* newest = Valdrex::ErrorState::Current().chain;
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(newest->source, Valdrex::ERROR_SOURCE_PROCESS);
        EXPECT_NE(newest->message.find("cannot start"), std::string::npos) << newest->message;
    }
}

// A machine without the elevation helper (pkexec is not installed
// everywhere): the recorded error names the setting to change.
TEST_F(ProcessLaunch, AMissingElevationHelperIsNamedByItsSetting) {
    Detail::SetRightsCheck([] { return false; });  // only then is the helper asked
    const std::string missing = dir_.path() + "/no-such-helper";
    Platform::SetSettingOverride([missing](const std::string& name) -> std::optional<std::string> {
        if (name == "ElevationHelper") return missing;
        return std::nullopt;
    });
    const Standins::Bundle bundle = MakeBundle();
    LaunchResult result;
    EXPECT_FALSE(Launch(bundle.path.c_str(), OptionsFor(Path::Elevated), &result));
    EXPECT_EQ(result.error.load(), LAUNCH_ERROR_FAILED);
    const Valdrex::ErrorChain* newest = Valdrex::ErrorState::Current().chain;
    ASSERT_NE(newest, nullptr);
    EXPECT_NE(newest->message.find("no-such-helper (the ElevationHelper setting)"), std::string::npos)
        << newest->message;
    EXPECT_TRUE(bundle.Runs().empty());
}

TEST_F(ProcessLaunch, ReuseInstanceAnswersWithTheRunningCopy) {
    Standins::BundleSpec spec;
    spec.sleepMs = 20000;
    Standins::Bundle bundle = MakeBundle(spec);
    LaunchOptions options = OptionsFor(Path::Application);
    options.wait = 0;
    LaunchResult first;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &first));
    KillLater(first.pid);

    options.reuseInstance = 1;
    LaunchResult reused;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &reused));
    EXPECT_EQ(reused.pid.load(), first.pid.load());

    options.reuseInstance = 0;
    LaunchResult second;
    ASSERT_TRUE(Launch(bundle.path.c_str(), options, &second));
    KillLater(second.pid);
    EXPECT_NE(second.pid.load(), first.pid.load());

    // The end of the reused copy is seen although this launch did not start it.
    kill(first.pid, SIGKILL);
    for (int i = 0; i < 500 && reused.state.load() != LAUNCH_STATE_ENDED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reused.state.load(), LAUNCH_STATE_ENDED);
    EXPECT_EQ(reused.exitCode.load(), -1);
    for (LaunchResult* result : {&first, &reused, &second}) ReleaseLaunchResult(result);
}

TEST_F(ProcessLaunch, WrappersReportThePidAndKeepTheirArgumentRules) {
    // The wrappers elevate when run as root, which asks no helper: one that
    // fails would fail them.
    UseHelper(Standins::ElevationMode::Fail, false);
    Standins::Bundle bundle = MakeBundle();
    const bool elevated = geteuid() == 0;
    int32_t pid = -1;
    ASSERT_TRUE(LaunchWithArgumentText(bundle.path.c_str(), "a\nb", nullptr, nullptr, false, &pid, true));
    EXPECT_GT(pid, 0);
    const char* argv[] = {"x y", "z"};
    ASSERT_TRUE(LaunchWithArgv(bundle.path.c_str(), 2, argv, nullptr, nullptr, false, &pid, true));
    const auto runs = bundle.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, elevated ? (std::vector<std::string>{runs[0].argv[0], "a", "b"})
                                     : (std::vector<std::string>{runs[0].argv[0], "a\nb"}));
    EXPECT_EQ(runs[1].argv, (std::vector<std::string>{runs[1].argv[0], "x y", "z"}));
    EXPECT_EQ(runs[1].pid, pid);
}

TEST(ProcessArguments, LineFeedRule) {
    const struct {
        std::vector<std::string> elements;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {}},
        {{"", "\n\n"}, {}},
        {{"a\nb\n\nc"}, {"a", "b", "c"}},
        {{"one two", "\nx\n"}, {"one two", "x"}},
        {{"a\r\nb"}, {"a\r", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitArgumentLines(c.elements), c.expected);
}

}  // namespace
