// Runs in a row on ONE platform tree, as root and as other users of the
// machine (nobody, or two users the test makes, each with a group of its
// own and, where a sequence says, a group they share), through the
// stand-in elevation helper installed set-user-ID root, as pkexec is,
// against the local platform. Each run ends with status 0 and has the
// client launched; a user asks for the rights only where the tree's rule
// says it must; after each run no entry of the tree may be written by
// anyone but its owner and the tree's group, and after a root run by
// anyone but root (so what root ran was root's alone).
//
// Where a sequence has a first user plant, that user does before every
// later run what its own rights let it: a changed agent program, a newer
// setup bundle, and links at the log folder and the agent folder to
// folders only root may read. No run may start or restart into what
// someone it does not trust wrote, and nothing outside the tree changes.
#include "tests/app/program_road.h"
#include "tests/support/throwaway_users.h"

#include <sys/mount.h>

namespace {

using namespace RoadTesting;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

enum class Who { Root, Nobody, A, B };

struct TreeRun {
    Who who;
};

// The tree between runs, as its rule makes it: what a run of each user
// must ask the rights for, and the group G it shares the tree with.
class TreeModel {
public:
    // A top that the machine's administrator made for a group: root's,
    // shared with `group`.
    void TopMadeFor(gid_t group) {
        kind_ = Kind::Shared;
        group_ = group;
    }
    // Someone left a link in the tree, which only a run with root's
    // rights takes back (a user's run that meets it cannot write where
    // it leads).
    void LinkLeft() { linkLeft_ = true; }
    // A user writes only a shared tree of a group it is in; anything else
    // (no tree yet, root's tree, another group's tree, a link left in it)
    // takes the rights.
    bool MustElevate(const Testing::LocalUser& user) const {
        return linkLeft_ || !(kind_ == Kind::Shared && user.InGroup(group_));
    }
    // The top's group when the user is in it, else the user's own.
    gid_t GroupFor(const Testing::LocalUser& user) const {
        return kind_ != Kind::Missing && user.InGroup(group_) ? group_ : user.gid;
    }
    void After(const Testing::LocalUser& user) {
        const bool root = user.uid == 0;
        if (root || MustElevate(user)) linkLeft_ = false;
        group_ = root ? 0 : GroupFor(user);
        kind_ = root ? Kind::Roots : Kind::Shared;
    }

private:
    enum class Kind { Missing, Roots, Shared };
    Kind kind_ = Kind::Missing;
    gid_t group_ = 0;
    bool linkLeft_ = false;
};

// What the planting user puts at the agent's place: its own program in
// the installed bundle, or a link to a folder of root's instead of the
// folder (both at once cannot be: the link takes the folder's place).
enum class AgentPlant { Nothing, Program, Link };

class TreeRoad : public ProgramRoad {
protected:
    void Prepare(std::vector<std::string> platformFlags, int seconds = 60) {
        if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian util-linux)";
        defaultFolders_ = true;
        setupDir_ = dir_.At("Shared/Halcyra/Setup");
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        runners_[Who::Root] = Testing::LocalUser{"root", 0, 0, {}, ""};
        runners_[Who::Nobody] =
            Testing::LocalUser{"nobody", Testing::kNobodyUid, Testing::kNobodyGid, {}, dir_.MakeDirectory("home")};
        ASSERT_EQ(chown(runners_[Who::Nobody].home.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
        ASSERT_NO_FATAL_FAILURE(StartPlatform(std::move(platformFlags), seconds));
        ASSERT_EQ(chmod(dir_.At("Shared").c_str(), 01777), 0);
        OpenThePlatformToTheUser();
        std::error_code error;
        // The records root's and the users' agents and clients all append to.
        for (const char* record : {"CLIENT_RUNS", "AGENT_RUNS", "AGENT_REQUESTS"}) {
            const std::string file = env_[record];
            if (file.empty()) continue;
            std::ofstream(file, std::ios::app).flush();
            fs::permissions(file, fs::perms::all, fs::perm_options::add, error);
        }
        ASSERT_EQ(chmod(dir_.At("standin-elevate").c_str(), 04755), 0);
    }

    // setpriv's arguments that start a program as `user`; empty for root.
    std::vector<std::string> ArgumentsFor(const Testing::LocalUser& user) {
        if (user.uid == 0) return {};
        // nobody's groups are none; a made user's come from the user database.
        const std::string groups = user.name == "nobody" ? "--clear-groups" : "--init-groups";
        return {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), groups, "--",
                "/usr/bin/env", "HOME=" + user.home};
    }

    // The elevations each user asked for so far, by uid.
    std::map<long, size_t> Elevations() {
        std::map<long, size_t> count;
        for (const Standins::RecordedRun& run : Standins::ReadRuns(dir_.At("standin-elevate.runs"))) ++count[run.uid];
        return count;
    }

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
    // no copy runs any more. `watch` names a fault seen on the way (it
    // ends the wait at once).
    void OneRun(const std::string& what, const std::function<std::string()>& watch = nullptr) {
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        const auto deadline = Clock::now() + std::chrono::seconds(240);
        bool clicked = false;
        std::string logs;
        for (;;) {
            logs = RunLogs();
            if (watch) {
                const std::string fault = watch();
                if (!fault.empty()) FAIL() << what << ": " << fault << "; " << Said() << logs;
            }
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

    // What the tree is after a run: shared through `group`, or root's alone.
    void ExpectTreeKind(bool rootsTree, gid_t group, const std::string& what) {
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
                EXPECT_EQ(st.st_gid, group) << what << ": " << entry << " is another group's";
            }
        }
    }

    // A run with root's rights leaves no link in the tree but root's.
    void ExpectOnlyRootsLinks(const std::string& what) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir_.At("Shared/Halcyra"), error), end; !error && it != end;
             it.increment(error)) {
            struct stat st;
            if (lstat(it->path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                EXPECT_EQ(st.st_uid, 0u) << what << " left the link " << it->path() << " of uid " << st.st_uid;
            }
        }
    }

    // Every agent and every program of the tree ends: an agent is its
    // user's session's, and the next run is another user's.
    void StopTreesPrograms() {
        const std::string tree = dir_.At("Shared/Halcyra");
        for (pid_t pid : ProcessesRunningFrom(tree)) kill(pid, SIGTERM);
        ASSERT_TRUE(WaitUntilNoneRunsFrom(tree, 30));
    }

    // Folders only root may read or change, each with a file the runs
    // must never touch: where the planted links point.
    void MakeRootsFolders() {
        for (const char* folder : {"roots-logs", "roots-agent"}) {
            ASSERT_EQ(chmod(dir_.MakeDirectory(folder).c_str(), 0700), 0);
        }
        // A log old enough for the clean-up of old logs, were it let in.
        const std::string old = dir_.Write("roots-logs/halcyra-setup-20200101T000000.log", "root's own log\n");
        const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
        dir_.Write("roots-agent/Agent.scenario", "root's own file\n");
        rootsFolders_ = RootsFolders();
    }

    // The two folders of root's as they stand: each entry's place, kind,
    // mode, owner, time and bytes.
    std::string RootsFolders() {
        std::ostringstream state;
        for (const char* folder : {"roots-logs", "roots-agent"}) {
            std::vector<std::string> entries = {dir_.At(folder)};
            std::error_code error;
            for (fs::recursive_directory_iterator it(dir_.At(folder), error), end; !error && it != end;
                 it.increment(error)) {
                entries.push_back(it->path().string());
            }
            std::sort(entries.begin() + 1, entries.end());
            for (const std::string& entry : entries) {
                struct stat st;
                if (lstat(entry.c_str(), &st) != 0) continue;
                state << entry << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid
                      << " " << st.st_mtim.tv_sec << " " << st.st_size;
                if (S_ISREG(st.st_mode)) state << " " << Testing::TempDir::Read(entry);
                state << "\n";
            }
        }
        return state.str();
    }

    // The planting user's things, made ready by root where the user can
    // read them: a newer setup, the newer program with this road's
    // settings, whose program records each start and runs the real one
    // kept beside it (a member of a group the user shares trusts it, and
    // its road goes on).
    void MakePlants(const Testing::LocalUser& planter) {
        planter_ = planter;
        markers_ = dir_.MakeDirectory("markers");
        ASSERT_EQ(chmod(markers_.c_str(), 01777), 0);
        newerSetup_ = Testing::MakeProgramBundle(HCY_NEWER_PROGRAM_BUNDLE, dir_.MakeDirectory("plants"),
                                                 bundleSettings_, "Cardhaven Setup.app");
        const std::string program = Testing::BundleExecutable(newerSetup_);
        const std::string real = fs::path(program).replace_filename(".setup-real").string();
        ASSERT_EQ(rename(program.c_str(), real.c_str()), 0);
        dir_.Write(program, MarkerScript("setup", "exec \"$(dirname \"$0\")/.setup-real\" \"$@\""), 0755);
        // Readable by the planting user; folders and programs searchable.
        std::vector<fs::path> entries = {dir_.At("plants")};
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir_.At("plants"), error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(it->path());
        }
        for (const fs::path& entry : entries) {
            const bool searchable = fs::is_directory(entry, error) || entry == program || entry == real;
            ASSERT_EQ(chmod(entry.c_str(), searchable ? 0755 : 0644), 0) << entry;
        }
    }

    // A program that leaves "<what>-by-<planter>.ran-as-<uid>" among the
    // markers, then goes on with `then`.
    std::string MarkerScript(const std::string& what, const std::string& then) {
        return "#!/bin/sh\necho \"$0\" >> '" + markers_ + "/" + what + "-by-" + std::to_string(planter_.uid) +
               ".ran-as-'\"$(id -u)\"\n" + then + "\n";
    }

    // The planting user does, as itself, what its rights let it; the rest
    // it skips. What it did is kept for the messages and the model.
    void Plant(AgentPlant agent) {
        const std::string tree = dir_.At("Shared/Halcyra");
        const std::string macos = tree + "/Agent/Agent.app/Contents/MacOS";
        // The installed agent's program, rewritten where it stands (so it
        // keeps its owner, group and mode), that records its start and
        // runs the real one kept beside it.
        const std::string changedAgent = MarkerScript("agent", "exec '" + macos + "/.agent-real' \"$@\"");
        static const char* const kScript = R"(
tree=$1 agent=$2 changed=$3 newer=$4 rootslogs=$5 rootsagent=$6
cv="$tree/Setup/cv_beta" macos="$tree/Agent/Agent.app/Contents/MacOS"
say() { echo "$1: $2"; }
if [ "$agent" = program ]; then
    if [ -w "$macos/Agent" ] && [ -w "$macos" ] && cp "$macos/Agent" "$macos/.agent-real" 2>/dev/null &&
        printf '%s' "$changed" > "$macos/Agent"; then
        say planted "the agent's program"
    else say skipped "the agent's program"; fi
fi
if [ -d "$cv" ] && [ -w "$cv" ] && { [ ! -e "$cv/Cardhaven Setup.app" ] || mv "$cv/Cardhaven Setup.app" "$cv/.setup-$$"; } &&
    cp -R "$newer" "$cv/Cardhaven Setup.app" 2>/dev/null; then
    say planted "a newer setup"
else say skipped "a newer setup"; fi
if [ -d "$cv" ] && [ -w "$cv" ] && { [ ! -e "$cv/Logs" ] || mv "$cv/Logs" "$cv/.logs-$$"; } &&
    ln -s "$rootslogs" "$cv/Logs"; then
    say planted "a link at the log folder"
else say skipped "a link at the log folder"; fi
if [ "$agent" = link ]; then
    if [ -w "$tree" ] && { [ ! -e "$tree/Agent" ] || mv "$tree/Agent" "$tree/.agent-$$"; } &&
        ln -s "$rootsagent" "$tree/Agent"; then
        say planted "a link at the agent folder"
    else say skipped "a link at the agent folder"; fi
fi
)";
        std::vector<std::string> arguments = ArgumentsFor(planter_);
        arguments.insert(arguments.end(),
                         {"/bin/sh", "-c", kScript, "plant", tree,
                          agent == AgentPlant::Program ? "program" : agent == AgentPlant::Link ? "link" : "none",
                          changedAgent, newerSetup_, dir_.At("roots-logs"), dir_.At("roots-agent")});
        std::shared_ptr<Platform::ChildProcess> planting =
            Testing::StartProgram(kSetpriv, arguments, Platform::ChildOutput::Pipe);
        ASSERT_TRUE(planting);
        reaper_.Add(planting);
        std::string said;
        while (planting->ReadOutput(&said, 1 << 16, 1000)) {
        }
        ASSERT_TRUE(planting->WaitForExit(30000));
        planted_ = said;
    }

    // The markers the planting user's programs left, by name.
    std::set<std::string> Markers() {
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(markers_, error), end; !markers_.empty() && !error && it != end;
             it.increment(error)) {
            names.insert(it->path().filename().string());
        }
        return names;
    }

    // The markers of programs the planting user wrote that a run started,
    // which this run's user may not trust: root trusts root alone, a user
    // itself and the members of the group it shares the tree with.
    std::string UntrustedStarts(const Testing::LocalUser& runner, gid_t group) {
        std::string found;
        for (const std::string& name : Markers()) {
            const size_t at = name.find(".ran-as-");
            if (at == std::string::npos) continue;
            const long uid = std::atol(name.c_str() + at + 8);
            const bool trusted = uid == static_cast<long>(planter_.uid) ||
                                 (uid == static_cast<long>(runner.uid) && uid != 0 && planter_.InGroup(group));
            if (!trusted) found += " " + name;
        }
        return found.empty() ? found : "started what another user wrote:" + found;
    }

    struct Sequence {
        std::vector<TreeRun> runs;
        AgentPlant agent = AgentPlant::Nothing;  // with a planting user: what it plants at the agent's place
    };

    void RunSequence(const Sequence& sequence) {
        const std::vector<TreeRun>& runs = sequence.runs;
        std::map<long, size_t> budget;
        for (size_t i = 0; i < runs.size(); ++i) {
            const Testing::LocalUser& runner = runners_.at(runs[i].who);
            const std::string what = "run " + std::to_string(i + 1) + " as " + runner.name;
            SCOPED_TRACE(what);
            if (i > 0) {
                ASSERT_NO_FATAL_FAILURE(StopTreesPrograms());
                if (!markers_.empty()) {
                    ASSERT_NO_FATAL_FAILURE(Plant(sequence.agent));
                    if (planted_.find("planted: a link") != std::string::npos) model_.LinkLeft();
                    // After the planting user's own run, it can plant it all.
                    if (i == 1) {
                        EXPECT_EQ(planted_.find("skipped"), std::string::npos) << planted_;
                    }
                }
            }
            const bool root = runner.uid == 0;
            const bool elevates = !root && model_.MustElevate(runner);
            const gid_t group = model_.GroupFor(runner);
            if (elevates) ++budget[runner.uid];
            asUser_ = ArgumentsFor(runner);
            // What the planting user steered shows at once (the run may
            // go on unseen, its log where the test does not look).
            const auto watch = [&] {
                if (markers_.empty()) return std::string();
                if (RootsFolders() != rootsFolders_) return "changed what lies outside the tree:\n" + RootsFolders();
                return UntrustedStarts(runner, group);
            };
            ASSERT_NO_FATAL_FAILURE(OneRun(what, watch)) << "planted before it:\n" << planted_;
            model_.After(runner);
            ExpectTreeKind(root, group, what);
            ExpectLogsAreData();
            if (!markers_.empty()) {
                EXPECT_EQ(UntrustedStarts(runner, group), "") << what;
                EXPECT_EQ(RootsFolders(), rootsFolders_) << what << " changed what lies outside the tree";
                if (root || elevates) ExpectOnlyRootsLinks(what);
            }
            for (const auto& [uid, asked] : Elevations()) {
                EXPECT_LE(asked, budget[uid]) << what << ": user " << uid << " asked for the rights too often";
            }
        }
        EXPECT_EQ(ClientRuns(runs.size()).size(), runs.size()) << ClientStarts();
        StopPlatform();
    }

    std::map<Who, Testing::LocalUser> runners_;
    TreeModel model_;
    // With a planting user: who it is, where its programs leave their
    // markers, its newer setup, what it planted, root's folders as made.
    Testing::LocalUser planter_;
    std::string markers_, newerSetup_, planted_, rootsFolders_;
};

constexpr TreeRun kRoot{Who::Root};
constexpr TreeRun kUser{Who::Nobody};
constexpr TreeRun kUserA{Who::A};
constexpr TreeRun kUserB{Who::B};

TEST_F(TreeRoad, RootThenUserThenRootThenUser) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({{kRoot, kUser, kRoot, kUser}});
}

TEST_F(TreeRoad, UserThreeTimesAsksForTheRightsOnce) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({{kUser, kUser, kUser}});
    EXPECT_EQ(Elevations()[Testing::kNobodyUid], 1u);
}

TEST_F(TreeRoad, UserThenRootThenUser) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({{kUser, kRoot, kUser}});
}

TEST_F(TreeRoad, RootThreeTimes) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    RunSequence({{kRoot, kRoot, kRoot}});
    EXPECT_TRUE(Elevations().empty());
}

// Two users the test makes, A and B, each with a group of its own (as
// every Debian account has), in a group they share where a case says so;
// A plants before every later run. Each case runs in a mount namespace of
// its own, where root's home is a test folder: a run with root's rights
// that finds a user's link at the log folder logs below its home instead.
class TreeRoadTwoUsers : public TreeRoad {
protected:
    void TearDown() override {
        TreeRoad::TearDown();
        users_.RemoveAll();
        if (rootsHomeMounted_) umount2("/root", MNT_DETACH);
    }

    // Outside the copy: the case is skipped, or run in its copy.
    void RunInOwnCopy() {
        const std::string unavailable = Testing::ThrowawayUsers::Unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        RUN_IN_OWN_MOUNT_NAMESPACE();
    }

    void PrepareUsers(bool shareAGroup) {
        const std::string rootsHome = dir_.MakeDirectory("roots-home");
        ASSERT_EQ(chmod(rootsHome.c_str(), 0700), 0);
        ASSERT_EQ(mount(rootsHome.c_str(), "/root", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        rootsHomeMounted_ = true;
        setenv("HOME", "/root", 1);
        unsetenv("XDG_CACHE_HOME");
        ASSERT_NO_FATAL_FAILURE(Prepare({}));
        std::string problem;
        gid_t shared = 0;
        if (shareAGroup) {
            ASSERT_TRUE(users_.AddGroup("s", &shared, &problem)) << problem;
        }
        for (const auto& [who, name] : {std::pair{Who::A, "a"}, std::pair{Who::B, "b"}}) {
            gid_t own = 0;
            ASSERT_TRUE(users_.AddGroup(name, &own, &problem)) << problem;
            const std::string home = dir_.MakeDirectory(std::string("home-") + name);
            Testing::LocalUser& user = runners_[who];
            ASSERT_TRUE(users_.AddUser(name, own, shareAGroup ? std::vector<gid_t>{shared} : std::vector<gid_t>{},
                                       home, &user, &problem))
                << problem;
            ASSERT_EQ(chown(home.c_str(), user.uid, user.gid), 0);
            logFolders_.push_back(home);
        }
        logFolders_.push_back("/root");
        if (shareAGroup) {
            // The administrator gave the installation to the group: the
            // top is root's, shared with that group.
            const std::string top = dir_.MakeDirectory("Shared/Halcyra");
            ASSERT_EQ(chown(top.c_str(), 0, shared), 0);
            ASSERT_EQ(chmod(top.c_str(), 02775), 0);
            model_.TopMadeFor(shared);
        }
        ASSERT_NO_FATAL_FAILURE(MakeRootsFolders());
        ASSERT_NO_FATAL_FAILURE(MakePlants(runners_[Who::A]));
    }

    Testing::ThrowawayUsers users_;
    bool rootsHomeMounted_ = false;
};

// Users of no common group, and root between them: whatever A planted,
// B's runs and root's never run it nor follow it.
struct TwoUsersCase {
    const char* name;
    std::vector<TreeRun> runs;
    AgentPlant agent;
};

void PrintTo(const TwoUsersCase& sequence, std::ostream* out) { *out << sequence.name; }

class TreeRoadTwoUsersApart : public TreeRoadTwoUsers, public ::testing::WithParamInterface<TwoUsersCase> {};

TEST_P(TreeRoadTwoUsersApart, NoRunStartsOrFollowsWhatTheOtherPlanted) {
    if (!Testing::InOwnMountNamespace()) return RunInOwnCopy();
    ASSERT_NO_FATAL_FAILURE(PrepareUsers(false));
    RunSequence({GetParam().runs, GetParam().agent});
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TreeRoadTwoUsersApart,
    ::testing::Values(TwoUsersCase{"AThenBThenAWithAChangedAgent", {kUserA, kUserB, kUserA}, AgentPlant::Program},
                      TwoUsersCase{"AThenBThenAWithALinkAtTheAgent", {kUserA, kUserB, kUserA}, AgentPlant::Link},
                      TwoUsersCase{"AThenRootThenBWithAChangedAgent", {kUserA, kRoot, kUserB}, AgentPlant::Program},
                      TwoUsersCase{"AThenRootThenBWithALinkAtTheAgent", {kUserA, kRoot, kUserB}, AgentPlant::Link}),
    [](const ::testing::TestParamInfo<TwoUsersCase>& info) { return std::string(info.param.name); });

// B trusts A here: they share the tree's group, so B's run may start
// and restart into what A changed. A never asks for the rights; B only
// to take back the link A left at the log folder.
TEST_F(TreeRoadTwoUsers, AThenBInAGroupTheyShare) {
    if (!Testing::InOwnMountNamespace()) return RunInOwnCopy();
    ASSERT_NO_FATAL_FAILURE(PrepareUsers(true));
    RunSequence({{kUserA, kUserB}, AgentPlant::Program});
    EXPECT_EQ(Elevations()[runners_[Who::A].uid], 0u);
    const std::string ranAsB = ".ran-as-" + std::to_string(runners_[Who::B].uid);
    const std::string byA = "-by-" + std::to_string(runners_[Who::A].uid);
    EXPECT_EQ(Markers(), (std::set<std::string>{"agent" + byA + ranAsB, "setup" + byA + ranAsB}));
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
    RunSequence({{kUser, kUser}});
}

TEST_F(TreeRoadSelfUpdate, RootSelfUpdateThenUser) {
    ASSERT_NO_FATAL_FAILURE(PrepareSelfUpdate());
    RunSequence({{kRoot, kUser}});
}

}  // namespace
