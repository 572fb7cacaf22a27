// Runs in a row on ONE platform tree, as root and as a second user of the
// machine (nobody, through the stand-in elevation helper installed
// set-user-ID root, as pkexec is), against the local platform. Each run
// ends with status 0 and has the client launched; a user's runs ask for
// the rights at most once, plus once after each root run; after each run
// no entry of the tree may be written by anyone but its owner and the
// tree's group, and after a root run by anyone but root (so what root ran
// was root's alone).
#include "tests/app/program_road.h"

namespace {

using namespace RoadTesting;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct TreeRun {
    bool asUser;
};

class TreeRoad : public ProgramRoad {
protected:
    void Prepare(std::vector<std::string> platformFlags, int seconds = 60) {
        if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian util-linux)";
        defaultFolders_ = true;
        setupDir_ = dir_.At("Shared/Halcyra/Setup");
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        const std::string home = dir_.MakeDirectory("home");
        ASSERT_EQ(chown(home.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
        ASSERT_NO_FATAL_FAILURE(StartPlatform(std::move(platformFlags), seconds));
        ASSERT_EQ(chmod(dir_.At("Shared").c_str(), 01777), 0);
        OpenThePlatformToTheUser();
        std::error_code error;
        // The records root's and the user's agents and clients both append to.
        for (const char* record : {"CLIENT_RUNS", "AGENT_RUNS", "AGENT_REQUESTS"}) {
            const std::string file = env_[record];
            if (file.empty()) continue;
            std::ofstream(file, std::ios::app).flush();
            fs::permissions(file, fs::perms::all, fs::perm_options::add, error);
        }
        ASSERT_EQ(chmod(dir_.At("standin-elevate").c_str(), 04755), 0);
        userArguments_ = {"--reuid=" + std::to_string(Testing::kNobodyUid),
                          "--regid=" + std::to_string(Testing::kNobodyGid), "--clear-groups", "--", "/usr/bin/env",
                          "HOME=" + home};
    }

    size_t Elevations() { return Standins::ReadRuns(dir_.At("standin-elevate.runs")).size(); }

    // Every log of the setup folder that the run wrote, read whole.
    std::string RunLogs() {
        std::string text;
        for (const std::string& file : LogFiles()) {
            if (logsBefore_.count(file) == 0) text += Testing::TempDir::Read(file);
        }
        return text;
    }

    // One run and every copy it restarts into: answers the install form
    // when a copy shows it, and waits until the client was launched and
    // no copy runs any more.
    void OneRun(const std::string& what) {
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        const auto deadline = Clock::now() + std::chrono::seconds(240);
        bool clicked = false;
        std::string logs;
        for (;;) {
            logs = RunLogs();
            if (logs.find(kErrorPosted) != std::string::npos) FAIL() << what << " ended on an error; " << logs;
            if (logs.find("Halcyra launched successfully.") != std::string::npos) break;
            if (!clicked && logs.find("Active screen changed: splash") != std::string::npos) {
                // A click the screen has not taken yet is repeated on the next pass.
                clicked = window_->Click("splash", "install_button") && WaitForInstallScreen();
            }
            ASSERT_LT(Clock::now(), deadline) << what << " did not launch the client; " << Said() << logs;
            program_->ReadOutput(&said_, 1 << 20, 100);
            if (program_->WaitForExit(0) && ProcessesRunningFrom(dir_.At("Shared/Halcyra/Setup")).empty() &&
                logs.find("Respawning bootstrapper") == std::string::npos) {
                FAIL() << what << " ended before the client was launched; " << Said() << logs;
            }
        }
        EXPECT_EQ(WaitForExit(120), 0) << what << "; " << Said();
        EXPECT_TRUE(WaitUntilNoneRunsFrom(setupDir_, 60)) << what << ": a restarted copy did not end";
    }

    bool WaitForInstallScreen() {
        for (int i = 0; i < 50; ++i) {
            if (RunLogs().find("Active screen changed: install") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // What the tree is after a run: shared through the user's group, or
    // root's alone.
    void ExpectTreeKind(bool rootsTree, const std::string& what) {
        const std::string tree = dir_.At("Shared/Halcyra");
        std::error_code error;
        std::vector<std::string> entries = {tree};
        for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path().string());
        }
        for (const std::string& entry : entries) {
            struct stat st;
            if (lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << what << ": " << entry << " can be written by others";
            if (rootsTree) {
                EXPECT_EQ(st.st_uid, 0u) << what << ": " << entry << " is not root's";
                EXPECT_EQ(st.st_mode & S_IWGRP, 0u) << what << ": " << entry << " can be written by its group";
            } else if ((st.st_mode & S_IWGRP) != 0) {
                EXPECT_EQ(st.st_gid, Testing::kNobodyGid) << what << ": " << entry << " is another group's";
            }
        }
    }

    void StopAgents() {
        const std::string agent = dir_.At("Shared/Halcyra/Agent");
        for (pid_t pid : ProcessesRunningFrom(agent)) kill(pid, SIGTERM);
        ASSERT_TRUE(WaitUntilNoneRunsFrom(agent, 30));
    }

    void RunSequence(const std::vector<TreeRun>& runs) {
        size_t allowed = 1;
        bool lastAsUser = false;
        for (size_t i = 0; i < runs.size(); ++i) {
            const std::string what = "run " + std::to_string(i + 1) + (runs[i].asUser ? " as the user" : " as root");
            SCOPED_TRACE(what);
            // An agent is its user's session's: the other user's ended
            // with it (the same user's stays and is used again).
            if (i > 0 && runs[i].asUser != lastAsUser) {
                ASSERT_NO_FATAL_FAILURE(StopAgents());
            }
            asUser_ = runs[i].asUser ? userArguments_ : std::vector<std::string>{};
            ASSERT_NO_FATAL_FAILURE(OneRun(what));
            ExpectTreeKind(!runs[i].asUser, what);
            ExpectLogsAreData();
            if (!runs[i].asUser && i + 1 < runs.size()) ++allowed;
            lastAsUser = runs[i].asUser;
        }
        EXPECT_LE(Elevations(), allowed) << "the user's runs asked for the rights too often";
        EXPECT_EQ(ClientRuns(runs.size()).size(), runs.size()) << ClientStarts();
        StopPlatform();
    }

    std::vector<std::string> userArguments_;
};

constexpr TreeRun kRoot{false};
constexpr TreeRun kUser{true};

TEST_F(TreeRoad, RootThenUserThenRootThenUser) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({kRoot, kUser, kRoot, kUser});
}

TEST_F(TreeRoad, UserThreeTimesAsksForTheRightsOnce) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({kUser, kUser, kUser});
    EXPECT_EQ(Elevations(), 1u);
}

TEST_F(TreeRoad, UserThenRootThenUser) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({kUser, kRoot, kUser});
}

TEST_F(TreeRoad, RootThreeTimes) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({kRoot, kRoot, kRoot});
    EXPECT_EQ(Elevations(), 0u);
}

// The self-update road first: the older setup restarts into the newer one
// it extracted into the tree, then a user's run follows.
class TreeRoadSelfUpdate : public TreeRoad {
protected:
    void PrepareSelfUpdate() {
        const std::string newer = Testing::MakeProgramBundle(HCY_NEWER_PROGRAM_BUNDLE, dir_.MakeDirectory("newer"),
                                                             FolderSettings(dir_), "Cardhaven Setup.app");
        ASSERT_EQ(chmod(dir_.At("newer").c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(Prepare({"--selfupdate", "--program", newer}, 240));
    }
};

TEST_F(TreeRoadSelfUpdate, UserSelfUpdateThenUser) {
    ASSERT_NO_FATAL_FAILURE(PrepareSelfUpdate());
    RunSequence({kUser, kUser});
}

TEST_F(TreeRoadSelfUpdate, RootSelfUpdateThenUser) {
    ASSERT_NO_FATAL_FAILURE(PrepareSelfUpdate());
    RunSequence({kRoot, kUser});
}

}  // namespace
