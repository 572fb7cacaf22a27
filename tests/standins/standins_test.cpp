#include "tools/standins/bundle.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// Passed to every child, so variables that a test sets with setenv reach the program it starts.
extern char** environ;

namespace {

// Runs `argv` (argv[0] is the program) in `cwd` and returns its exit code.
int RunProgram(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<char*> argv;
    // posix_spawn wants char* for historical reasons and does not write to the strings. The
    // pointers borrow from args, which outlives the call, and the list must end with a null
    // pointer.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder in the child only; the test process stays where it is.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // Does not search PATH, so argv[0] has to be a path to the program.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 covers a failed start and death by a signal, and cannot be mistaken for an exit code,
    // which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandinBundle, RecordsArgumentsFolderAndUserAndExitsAsTold) {
    Testing::TempDir dir;
    Standins::BundleSpec spec;
    spec.name = "Client";
    spec.exitCode = 7;
    Standins::Bundle bundle = Standins::MakeBundle(dir.path(), spec);

    // The newline and the empty argument would be lost or split in a careless record format, so
    // both must come back unchanged.
    EXPECT_EQ(RunProgram({bundle.executable, "--one", "two\nlines", ""}, dir.path()), 7);
    EXPECT_EQ(RunProgram({bundle.executable}), 7);

    auto runs = bundle.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{bundle.executable, "--one", "two\nlines", ""}));
    EXPECT_EQ(runs[0].workingDirectory, dir.path());
    EXPECT_EQ(runs[0].uid, static_cast<long>(getuid()));
    EXPECT_EQ(runs[0].executable, bundle.executable);
    // The second run had no extra arguments, so only the program's own path is recorded.
    EXPECT_EQ(runs[1].argv.size(), 1u);
}

// As pkexec does without a graphical policy: the display stays behind,
// the user's own variables are the target user's, and descriptors of the
// caller close at the exec.
// As pkexec for an action that allows a graphical program: the display is
// kept, the rest of the caller's environment is not.
TEST(StandinElevation, GrantKeepsOnlyPkexecsEnvironmentAndNoDescriptor) {
    Testing::TempDir dir;
    Standins::Bundle target = Standins::MakeBundle(dir.path(), Standins::BundleSpec{});
    Standins::ElevationHelper helper = Standins::MakeElevationHelper(dir.path(), Standins::ElevationMode::Grant);
    // Run through the helper in place of a bundle, to show what really reaches an elevated
    // program: its whole environment and the numbers of its open descriptors.
    const std::string script = dir.path() + "/show-environment";
    const std::string shown = dir.path() + "/shown";
    {
        // The temporary stream closes at the end of the statement. Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\n{ env; ls /proc/$$/fd; } >'" << shown << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char* display = std::getenv("DISPLAY");
    // Copied because the setenv below may invalidate the pointer. The pointer is still compared
    // with null later, so a DISPLAY that was unset ends up unset again and not empty.
    const std::string savedDisplay = display != nullptr ? display : "";
    setenv("HCY_STANDIN_PROBE", "kept?", 1);
    setenv("DISPLAY", ":93", 1);
    int ends[2];
    // The helper inherits both ends, so their absence from the listing shows that the helper
    // closed them.
    ASSERT_EQ(pipe(ends), 0);  // not close-on-exec, like a descriptor passed on purpose
    EXPECT_EQ(RunProgram({helper.program, script}), 0);
    EXPECT_EQ(RunProgram({helper.program, target.executable}), 0);
    close(ends[0]);
    close(ends[1]);
    unsetenv("HCY_STANDIN_PROBE");
    display != nullptr ? setenv("DISPLAY", savedDisplay.c_str(), 1) : unsetenv("DISPLAY");
    std::ifstream in(shown);
    // The leading newline lets the first line match the "\nNAME" searches like any other line.
    const std::string text = "\n" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("HCY_STANDIN_PROBE"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDISPLAY=:93\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PKEXEC_UID=" + std::to_string(getuid()) + "\n"), std::string::npos) << text;
    for (const char* name : {"HOME=", "USER=", "LOGNAME=", "PATH=/usr/sbin:/usr/bin:/sbin:/bin:", "SHELL="})
        EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
    // The numbers remain valid for this comparison after close. The newlines on both sides keep a
    // 5 from matching a 15.
    EXPECT_EQ(text.find("\n" + std::to_string(ends[0]) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n" + std::to_string(ends[1]) + "\n"), std::string::npos) << text;
    const auto runs = target.Runs();
    // The script was started through the same helper but is not the target, so the target has
    // exactly one record.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].display, ":93");
    EXPECT_EQ(runs[0].pkexecUid, std::to_string(getuid()));
}

// The helper that breaks the contract: granted, but its descriptors reach
// the program.
TEST(StandinElevation, GrantPassingDescriptorsPassesThemOn) {
    Testing::TempDir dir;
    Standins::ElevationHelper helper =
        Standins::MakeElevationHelper(dir.path(), Standins::ElevationMode::GrantPassingDescriptors);
    const std::string script = dir.path() + "/show-descriptors";
    const std::string shown = dir.path() + "/shown";
    {
        std::ofstream(script) << "#!/bin/sh\nls /proc/$$/fd >'" << shown << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(RunProgram({helper.program, script}), 0);
    close(ends[0]);
    close(ends[1]);
    const std::string text = "\n" + Testing::TempDir::Read(shown);
    // The write end's number must be listed, which is the reverse of what the Grant test expects.
    EXPECT_NE(text.find("\n" + std::to_string(ends[1]) + "\n"), std::string::npos) << text;
}

TEST(StandinElevation, GrantRunsTheTargetRefuseAndFailGivePkexecCodes) {
    // Grant passes on the target's own exit code, 5. Refuse and Fail return their fixed codes and
    // must not start the target at all.
    struct Case {
        Standins::ElevationMode mode;
        int exit;
        size_t targetRuns;
    } cases[] = {
        {Standins::ElevationMode::Grant, 5, 1},
        {Standins::ElevationMode::Refuse, Standins::kElevationRefusedExit, 0},
        {Standins::ElevationMode::Fail, Standins::kElevationFailedExit, 0},
    };
    for (const Case& c : cases) {
        // A new folder for each case lets the run counts start from zero.
        Testing::TempDir dir;
        Standins::BundleSpec spec;
        spec.exitCode = 5;
        Standins::Bundle target = Standins::MakeBundle(dir.path(), spec);
        Standins::ElevationHelper helper = Standins::MakeElevationHelper(dir.path(), c.mode);

        EXPECT_EQ(RunProgram({helper.program, target.executable, "--elevated"}), c.exit);
        // The helper records its own run in every mode, even when it refuses.
        ASSERT_EQ(helper.Runs().size(), 1u);
        // Element 0 is the helper itself, so the target is element 1.
        EXPECT_EQ(helper.Runs()[0].argv.at(1), target.executable);
        auto runs = target.Runs();
        ASSERT_EQ(runs.size(), c.targetRuns);
        // There is nothing to index when the target was not started.
        if (!runs.empty()) {
            EXPECT_EQ(runs[0].argv, (std::vector<std::string>{target.executable, "--elevated"}));
            EXPECT_EQ(runs[0].pkexecUid, std::to_string(getuid()));
        }
    }
}

TEST(StandinHttp, ScriptsAnswersPerRequestNumberAndLogsRequests) {
    // Both server modes have to pass the same checks, so a test may pick either without a change
    // in basic behaviour.
    for (auto mode : {Standins::HttpServer::Mode::Library, Standins::HttpServer::Mode::Raw}) {
        Standins::HttpServer server(mode);
        Standins::Answer first;
        first.status = 500;
        Standins::Answer second;
        second.body = "ok";
        second.headers = {{"x-lower", "v"}};
        // Answers belong to the path without its query and are used in order whatever the method:
        // the POST to "/a?q=1" takes the 500, the first GET takes "ok".
        server.Script("/a", {first, second});

        httplib::Client client("127.0.0.1", server.Port());
        auto r1 = client.Post("/a?q=1", "payload", "text/plain");
        auto r2 = client.Get("/a");
        auto r3 = client.Get("/a");
        auto r4 = client.Get("/unscripted");
        ASSERT_TRUE(r1 && r2 && r3 && r4);
        EXPECT_EQ(r1->status, 500);
        EXPECT_EQ(r2->status, 200);
        EXPECT_EQ(r2->body, "ok");
        // Header names compare without regard to case, here in the client and below in the
        // server's log.
        EXPECT_EQ(r2->get_header_value("X-Lower"), "v");
        EXPECT_EQ(r3->body, "ok");  // the last answer repeats
        EXPECT_EQ(r4->status, 404);

        auto log = server.Requests();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].method, "POST");
        EXPECT_EQ(log[0].path, "/a");
        EXPECT_EQ(log[0].target, "/a?q=1");
        EXPECT_EQ(log[0].body, "payload");
        EXPECT_EQ(log[0].Header("content-type"), "text/plain");
        // Three of the four logged requests went to /a; the query does not make it a separate
        // path.
        EXPECT_EQ(server.RequestCount("/a"), 3u);
    }
}

TEST(StandinHttp, RawModeCutsBodiesAndStopEndsStalls) {
    Standins::HttpServer server(Standins::HttpServer::Mode::Raw);
    Standins::Answer cut;
    cut.body = "0123456789";
    // The response announces 10 bytes but ends after 4, so the client must report a failure and
    // not a short body.
    cut.cutAfter = 4;
    Standins::Answer stall;
    stall.stall = true;
    server.Script("/cut", {cut});
    server.Script("/stall", {stall});

    httplib::Client client("127.0.0.1", server.Port());
    EXPECT_FALSE(client.Get("/cut"));  // 4 of 10 announced bytes, then closed

    httplib::Client stalled("127.0.0.1", server.Port());
    // The stalled answer never arrives, so this short limit is what ends the request on the
    // client's side.
    stalled.set_read_timeout(std::chrono::milliseconds(50));
    EXPECT_FALSE(stalled.Get("/stall"));
    server.Stop();  // returns although an answer is still held
    // A request is logged even if it never got its answer.
    EXPECT_EQ(server.RequestCount("/stall"), 1u);
}

}  // namespace
