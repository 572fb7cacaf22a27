// The Bootstrap object's thread body with scripted workers: the command-line
// error shortcut, the refusals before any file is made, the session hash
// from the embedded data, the shared installation, and a run that reaches
// the state machine with its log file and start-up lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/entry/bootstrap_owner.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/state/bootstrap.h"
#include "archive/handle/archive_settings.h"
#include "platform/bundle.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "bootstrapper/crash/permission_repair.h"
#include "bootstrapper/options/launch_manager.h"
#include "streaming/api/streaming_api.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tools/standins/patch_service.h"
#include "core/util/run_control.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/second_user_copy.h"
#include "tests/support/temp_dir.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace {

using namespace BootstrapperTesting;
using Bootstrapper::BootstrapOwner;
using Bootstrapper::BootstrapOwnerHooks;

class BootstrapOwnerTest : public ::testing::Test {
protected:
    // A folder of root's alone (`roots`) holding an old log of root's
    // (`oldLog`), two weeks and more old, which a clean-up there would remove.
    void PlantRootsFolder(std::string* roots, std::string* oldLog) {
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        Platform::SetFolderRootForTests(dir_.At("fs"));
        *roots = dir_.MakeDirectory("Roots");
        ASSERT_EQ(::chmod(roots->c_str(), 0700), 0);
        *oldLog = dir_.Write("Roots/halcyra-setup-20000101T000000.log", "root's own", 0600);
        const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, oldLog->c_str(), old, 0), 0);
    }
    // The folders up to `holder` are the user's (nobody's), as a user's
    // first copy left them.
    void GiveFoldersToTheUser(const std::string& holder) {
        ASSERT_TRUE(Testing::PlantFolders(holder.c_str(), 0755));
        for (std::string at = holder; at.size() > dir_.path().size(); at = Platform::ParentFolder(at))
            ASSERT_EQ(::chown(at.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0) << at;
    }

    // The program at <dir>/<appFolder>/Cardhaven Setup.app, its platform and
    // setup folders in the temporary folder unless the arguments say
    // otherwise.
    std::unique_ptr<BootstrapOwner> Make(std::vector<std::string> arguments, bool defaultFolders = true) {
        const std::string app = dir_.At(appFolder_ + "/Cardhaven Setup.app");
        dir_.MakeDirectory(appFolder_ + "/Cardhaven Setup.app/Contents/MacOS");
        BootstrapOwnerHooks hooks;
        // Read the way the program reads it: from its own executable.
        if (readBundlePath_) {
            Platform::OverrideExecutablePath(executable_.empty() ? app + "/Contents/MacOS/Cardhaven Setup"
                                                                 : executable_);
        } else {
            hooks.applicationPath = app;
        }
        hooks.sharedDataFolder = dir_.MakeDirectory("Shared");
        hooks.arguments = {app};
        if (defaultFolders) {
            hooks.arguments.insert(hooks.arguments.end(),
                                   {"--hcydir=" + dir_.At("Halcyra"), "--setupdir=" + dir_.At("Setup")});
        }
        hooks.arguments.insert(hooks.arguments.end(), arguments.begin(), arguments.end());
        hooks.startAnalytics = false;
        hooks.platform = platform_;
        hooks.readEmbeddedData = [this] { return embedded_; };
        if (!realUpdater_) {
            hooks.makeUpdater = [this](Bootstrapper::UiController*, const boost::shared_ptr<Bootstrapper::Locator>&) {
                auto updater = std::make_unique<ScriptedUpdater>(journal_);
                updater_ = updater.get();
                return updater;
            };
        }
        if (analytics_) hooks.reporter = analytics_;
        hooks.makeAgentDriver = [this](const boost::shared_ptr<Bootstrapper::LaunchManager>&,
                                       const boost::shared_ptr<Bootstrapper::Locator>&) {
            auto agent = std::make_unique<ScriptedAgent>(journal_);
            agent->failures.Always("StartAgent", [] { throw Bootstrapper::BootstrapperException(5); });
            return agent;
        };
        return std::make_unique<BootstrapOwner>(&controller_, std::move(hooks));
    }

    // What the update and agent drivers were asked, in order.
    std::vector<std::string> WorkerCalls() const {
        std::vector<std::string> calls;
        for (const std::string& entry : journal_.Entries()) {
            if (entry.rfind("CheckPermissions", 0) != 0) calls.push_back(entry);
        }
        return calls;
    }

    // Runs the thread body through Start and waits for its end.
    void Run(BootstrapOwner& owner) {
        owner.Start();
        for (int i = 0; i < 2000 && !controller_.done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(controller_.done.load());
        EXPECT_TRUE(owner.RequestExit());
        EXPECT_FALSE(owner.IsRunning());
    }

    void TearDown() override {
        Platform::OverrideExecutablePath(std::string());
        Platform::SetFolderRootForTests(std::string());
    }

    // The text of the setup log in `folder`; empty when there is none.
    static std::string SetupLogIn(const std::string& folder) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind("halcyra-setup", 0) == 0)
                return Testing::TempDir::Read(entry.path());
        }
        return std::string();
    }

    // Where a run logs that cannot write the tree's log folder.
    static std::string FallbackLogFolder() {
        std::string cache;
        EXPECT_TRUE(Platform::FindFolder(Platform::Folder::Caches, false, &cache, nullptr));
        return cache + "/Halcyra/Logs";
    }

    Testing::TempDir dir_;
    std::string appFolder_ = "Programs";
    bool readBundlePath_ = false;
    std::string executable_;  // empty: the bundle's own program
    std::string embedded_;
    Journal journal_;
    ScriptedUpdater* updater_ = nullptr;
    bool realUpdater_ = false;  // the program's own update handler instead
    std::shared_ptr<RecordingAnalytics> analytics_;  // null: the run's default reporter
    std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>(journal_);
    ScriptedController controller_;
    ScopedPersonality personality_;
};

TEST_F(BootstrapOwnerTest, CommandLineErrorIsPostedWithoutRunningTheStateMachine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{"--error=5"}, Bootstrapper::FormatBootstrapperErrorCode(5)},
        {{"--agenterror=2300"}, Bootstrapper::FormatAgentErrorCode(2300)},
    };
    for (const Case& c : cases) {
        controller_.done = false;
        controller_.errorCode.clear();
        auto owner = Make(c.arguments);
        Run(*owner);
        EXPECT_EQ(controller_.ErrorCode(), c.code) << c.arguments[0];
        EXPECT_TRUE(WorkerCalls().empty()) << c.arguments[0];
        // The platform folder and the log come before the shortcut.
        EXPECT_TRUE(Testing::TempDir::Exists(dir_.At("Halcyra")));
        EXPECT_EQ(owner->GetStateMachine().GetNextState(), Bootstrapper::STATE_EXITING);
    }
}

// A copy started by a restart begins its bar where the copy before it
// stood, before its window can show it; values outside the bar are held
// at its ends, and without the option nothing is handed over.
TEST_F(BootstrapOwnerTest, TheBarStartsWhereTheCopyBeforeLeftIt) {
    const struct {
        const char* argument;
        float startedAt;
    } cases[] = {{"--progress=30", 0.3f}, {"--progress=250", 1.0f}, {"--progress=-5", -1}, {"--custom", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        controller_.startedAt.store(-1);
        auto owner = Make({c.argument});
        EXPECT_FLOAT_EQ(controller_.startedAt.load(), c.startedAt);
        EXPECT_EQ(owner->GetLaunchManager().GetUnknownOptions().count("--progress"), 0u);
    }
}

TEST_F(BootstrapOwnerTest, RefusalsComeBeforeAnyFolderIsMade) {
    // A file where the platform folder belongs.
    dir_.Write("Halcyra", "not a folder");
    {
        auto owner = Make({});
        Run(*owner);
        EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(14));
        EXPECT_NE(controller_.errorMessage.find(dir_.At("Halcyra")), std::string::npos) << controller_.errorMessage;
        EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Setup")));
    }
    // An application path of 1024 characters or more.
    controller_.done = false;
    appFolder_.clear();
    while (dir_.path().size() + appFolder_.size() < 1100) appFolder_ += std::string(200, 'p') + "/";
    appFolder_ += "x";
    auto owner = Make({"--hcydir=" + dir_.At("Halcyra2")}, false);
    Run(*owner);
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(90));
    EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Halcyra2")));
    EXPECT_TRUE(WorkerCalls().empty());
}

// Anyone may make the platform folder first in the world-writable shared
// folder: one that another user made (as a real second user here) is
// refused with a clear error and nothing is made in it; our own is used.
TEST_F(BootstrapOwnerTest, APlatformFolderAnotherUserMadeFirstIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the folder as another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.MakeDirectory("Shared").c_str(), 01777), 0);
    const std::string platform = dir_.At("Shared/Halcyra");
    ASSERT_EQ(Testing::RunAsSecondUser([&platform] { return Testing::PlantFolders(platform.c_str(), 0755); }),
              Testing::ChildResult::Passed);
    {
        auto owner = Make({}, false);
        Run(*owner);
        EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(15));
        EXPECT_NE(controller_.errorMessage.find(platform), std::string::npos) << controller_.errorMessage;
        EXPECT_TRUE(WorkerCalls().empty());
        EXPECT_TRUE(std::filesystem::is_empty(platform));
    }
    std::filesystem::remove_all(platform);
    controller_.done = false;
    controller_.errorCode.clear();
    auto owner = Make({}, false);
    Run(*owner);
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(5));  // the scripted agent's
    EXPECT_TRUE(std::filesystem::is_directory(platform));
}

// A link another user made where the platform folder goes leads a run as
// root wherever they like (/etc, another user's home): whether the folder
// is there already or is to be made below the link, nothing is made or used
// there. The link lies in the second user's own folder, which is not
// sticky, so the kernel's guard on links in sticky folders plays no part.
TEST_F(BootstrapOwnerTest, APlatformFolderBehindAnotherUsersLinkIsNeitherMadeNorUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the link as another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string target = dir_.MakeDirectory("Victim");
    const std::string theirs = dir_.MakeDirectory("Theirs");
    ASSERT_EQ(::chown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string link = theirs + "/Link";
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }),
              Testing::ChildResult::Passed);
    for (const std::string& platform : {link, link + "/Halcyra"}) {
        SCOPED_TRACE(platform);
        controller_.done = false;
        controller_.errorCode.clear();
        auto owner = Make({"--hcydir=" + platform}, false);
        Run(*owner);
        EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(15));
        EXPECT_TRUE(WorkerCalls().empty());
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
}

TEST_F(BootstrapOwnerTest, SessionHashComesFromLiveEmbeddedData) {
    struct Case {
        std::string embedded;
        std::string expected;  // empty: a generated one
    };
    const std::vector<Case> cases = {
        {R"({"session":"abc123"})", "abc123"},
        {R"({"session":"abc123","expires_at":"99999999999999"})", "abc123"},
        {R"({"session":"abc123","expires_at":"1000"})", ""},
        {R"({"session":"abc123","expires_at":"soon"})", ""},
        {R"({"session":"abc123","expires_at":"99999999999999999999999"})", ""},
        {"not json", ""},
        {R"({"session":"a b;c"})", ""},  // not a session text: it would reach command lines
    };
    for (const Case& c : cases) {
        controller_.done = false;
        embedded_ = c.embedded;
        auto owner = Make({});
        Run(*owner);
        const std::string hash = owner->GetSessionHash();
        if (!c.expected.empty()) {
            EXPECT_EQ(hash, c.expected) << c.embedded;
        } else {
            EXPECT_FALSE(hash.empty()) << c.embedded;
            EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << c.embedded << " gave " << hash;
        }
    }
}

TEST_F(BootstrapOwnerTest, ProgramInsideASharedInstallationUsesIt) {
    appFolder_ = "Share/Apps/Halcyra/Setup";
    dir_.Write("Share/.agent.db", "");
    auto owner = Make({}, false);
    Run(*owner);
    EXPECT_TRUE(owner->IsSharedInstall());
    EXPECT_EQ(owner->GetLocator().GetPlatformDirectory(), dir_.At("Share/Apps/Halcyra"));

    // Without the marker the folder beside the program is not taken.
    controller_.done = false;
    appFolder_ = "Plain";
    auto plain = Make({}, false);
    Run(*plain);
    EXPECT_FALSE(plain->IsSharedInstall());
}

// The personality takes no lock: it must exist before the worker starts,
// or the UI's first look (the window title) and the worker's both make it.
TEST_F(BootstrapOwnerTest, ThePersonalityIsMadeBeforeTheWorkerStarts) {
    struct CountingFactory : Bootstrapper::PersonalityFactory {
        std::unique_ptr<Bootstrapper::Personality> Create() override {
            ++made;
            madeOn = std::this_thread::get_id();
            return std::make_unique<TestPersonality>(PersonalityFields());
        }
        std::atomic<int> made{0};
        std::thread::id madeOn;
    };
    auto factory = std::make_unique<CountingFactory>();
    CountingFactory* counting = factory.get();
    Bootstrapper::ReleasePersonality();
    Bootstrapper::SetPersonalityFactory(std::move(factory));
    auto owner = Make({});
    EXPECT_EQ(counting->made.load(), 1);
    EXPECT_EQ(counting->madeOn, std::this_thread::get_id());
    Run(*owner);
    EXPECT_EQ(counting->made.load(), 1);
}

TEST_F(BootstrapOwnerTest, RunReachesTheStateMachineAndWritesTheStartUpLines) {
    auto owner = Make({});
    Run(*owner);
    const std::vector<std::string> road = WorkerCalls();
    ASSERT_FALSE(road.empty());
    EXPECT_EQ(journal_.Count("QueryPatchService( 0)"), 1u);
    // The agent gets the session hash that the thread decided on.
    EXPECT_EQ(road.back(), "StartAgent(2 " + owner->GetSessionHash() + ")");
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(5));
    const std::string logDirectory = owner->GetLogDirectory();
    owner.reset();  // the log is closed last
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(logDirectory)) {
        if (entry.path().filename().string().rfind("halcyra-setup", 0) == 0) log = Testing::TempDir::Read(entry.path());
    }
    EXPECT_NE(log.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << log;
    EXPECT_NE(log.find("Running from: " + dir_.At("Programs/Cardhaven Setup.app")), std::string::npos);
    // What ties the log to its process beside another copy's.
    EXPECT_NE(log.find("Process id: " + std::to_string(getpid()) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Posting exception to controller: "), std::string::npos);
    EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos);
}

// The log folder's permissions go through the same check as the
// environment's folders: a repair that failed, where no elevated restart
// could help (the user is an administrator), says so in the log.
TEST_F(BootstrapOwnerTest, AFailedRepairOfTheLogFolderIsLogged) {
    LogCapture log;
    platform_->permissionsGood = false;
    auto owner = Make({});
    Run(*owner);
    const std::string logDirectory = owner->GetLogDirectory();
    EXPECT_TRUE(log.Has("Failed to repair file/folder permissions: path=" + logDirectory)) << logDirectory;
    EXPECT_EQ(journal_.Count("CheckPermissions(" + logDirectory + ")"), 1u);
}

// A user's own copy that cannot write the tree's log folder (its first run,
// before its elevated copy repairs the tree) still leaves its log, below the
// user's own folders, and says there why and where.
TEST_F(BootstrapOwnerTest, AUsersCopyThatCannotWriteTheLogFolderLogsBelowItsOwnFolders) {
    if (!Testing::InSecondUserCopy()) {
        RUN_AS_SECOND_USER();
        return;
    }
    ASSERT_NE(::geteuid(), 0u);
    Platform::SetFolderRootForTests(dir_.At("fs"));
    auto owner = Make({});
    const std::string logDirectory = owner->GetLogDirectory();
    const std::string holder = Platform::ParentFolder(logDirectory);
    ASSERT_TRUE(Testing::PlantFolders(holder.c_str(), 0755));
    ASSERT_EQ(::chmod(holder.c_str(), 0555), 0);  // not the user's to write
    Run(*owner);
    owner.reset();  // the log is closed last
    EXPECT_FALSE(Testing::TempDir::Exists(logDirectory));
    const std::string log = SetupLogIn(FallbackLogFolder());
    EXPECT_NE(log.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << log;
    EXPECT_NE(log.find("The log folder " + logDirectory + " cannot be written ("), std::string::npos) << log;
    EXPECT_NE(log.find("this run logs to " + FallbackLogFolder()), std::string::npos) << log;
}

// The granted user leaves a link where the tree's log folder goes, to a
// folder of root's. A run with root's rights (elevated for that user)
// neither writes its log there nor lets its clean-up remove the old log
// files it finds there: it logs below its own folders instead, and says why.
TEST_F(BootstrapOwnerTest, ARunWithRootsRightsLogsAndCleansUpNowhereALinkInTheTreeLeads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the link as another user";
    std::string roots, oldLog;
    ASSERT_NO_FATAL_FAILURE(PlantRootsFolder(&roots, &oldLog));
    Testing::ActingForUser elevated(Testing::kNobodyUid);
    auto owner = Make({}, false);
    const std::string logDirectory = owner->GetLogDirectory();
    const std::string holder = Platform::ParentFolder(logDirectory);
    ASSERT_NO_FATAL_FAILURE(GiveFoldersToTheUser(holder));
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return ::symlink(roots.c_str(), logDirectory.c_str()) == 0; }),
              Testing::ChildResult::Passed);
    Run(*owner);
    owner.reset();
    std::vector<std::string> inRoots;
    for (const auto& entry : std::filesystem::directory_iterator(roots)) inRoots.push_back(entry.path().string());
    EXPECT_EQ(inRoots, std::vector<std::string>{oldLog});
    EXPECT_EQ(Testing::TempDir::Read(oldLog), "root's own");
    const std::string log = SetupLogIn(FallbackLogFolder());
    EXPECT_NE(log.find("The log folder " + logDirectory + " cannot be written (the link " + logDirectory),
              std::string::npos)
        << log;
}

namespace second_user {

// The other side of the race: the user swaps the tree's log folder (a
// folder of its own) with its link to a folder of root's, as fast as it
// can, while runs with root's rights start their logs.
struct LogFolderSwapper {
    std::string holder;
    bool operator()() const {
        const int dirfd = ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return false;
        for (;;) ::renameat2(dirfd, "Logs", dirfd, "LogsLink", RENAME_EXCHANGE);
    }
};

}  // namespace second_user

// The same while the user keeps swapping the real log folder with the
// link: every run logs in the tree or below its own folders, never in
// root's folder, and its clean-up never removes root's old log there.
TEST_F(BootstrapOwnerTest, ARunWithRootsRightsLogsNowhereALinkLeadsWhileTheUserSwapsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapping side as another user";
    std::string roots, oldLog;
    ASSERT_NO_FATAL_FAILURE(PlantRootsFolder(&roots, &oldLog));
    Testing::ActingForUser elevated(Testing::kNobodyUid);
    const std::string logDirectory = Make({}, false)->GetLogDirectory();
    const std::string holder = Platform::ParentFolder(logDirectory);
    ASSERT_NO_FATAL_FAILURE(GiveFoldersToTheUser(holder));
    ASSERT_EQ(Testing::RunAsSecondUser([&] {
                  return ::mkdir(logDirectory.c_str(), 0755) == 0 &&
                         ::symlink(roots.c_str(), (holder + "/LogsLink").c_str()) == 0;
              }),
              Testing::ChildResult::Passed);
    Testing::SecondUserProcess swapper(second_user::LogFolderSwapper{holder});
    ASSERT_TRUE(swapper.Started());
    for (int round = 0; round < 60; ++round) {
        controller_.done = false;
        controller_.errorCode.clear();
        ScopedPersonality personality;  // each run releases its own
        auto owner = Make({}, false);
        ASSERT_EQ(owner->GetLogDirectory(), logDirectory);
        Run(*owner);
        owner.reset();
        std::vector<std::string> inRoots;
        for (const auto& entry : std::filesystem::directory_iterator(roots)) inRoots.push_back(entry.path().string());
        ASSERT_EQ(inRoots, std::vector<std::string>{oldLog}) << "after " << round << " rounds";
    }
    EXPECT_TRUE(swapper.Stop()) << "the swapping side ended early";
}

// The program's own path as the program reads it: too long to run from,
// or not readable at all, is refused before any file is read beside it or
// in the working directory.
TEST_F(BootstrapOwnerTest, AnApplicationPathTooLongOrUnreadableIsRefused) {
    readBundlePath_ = true;
    // An option file where an empty path would look for one.
    const std::string working = dir_.MakeDirectory("working");
    dir_.Write("working/.DEBUG", "error=5\n");
    char previous[4096] = {};
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(working.c_str()), 0);
    struct Case {
        const char* name;
        std::string folder;
        std::string executable;
    };
    std::string longFolder;
    while (dir_.path().size() + longFolder.size() < 1100) longFolder += std::string(200, 'p') + "/";
    longFolder += "x";
    const Case cases[] = {
        {"1,024 characters or more", longFolder, ""},
        {"not readable", "Programs", "relative/Contents/MacOS/Cardhaven Setup"},
    };
    for (const Case& c : cases) {
        controller_.done = false;
        controller_.errorCode.clear();
        appFolder_ = c.folder;
        executable_ = c.executable;
        auto owner = Make({"--hcydir=" + dir_.At("Halcyra-refused")}, false);
        Run(*owner);
        EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(90)) << c.name;
        EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Halcyra-refused"))) << c.name;
        EXPECT_TRUE(WorkerCalls().empty()) << c.name;
    }
    ASSERT_EQ(::chdir(previous), 0);
}

// The setup archive beside the program gives the run its locale and the
// disk-install location; the archive library's repair is off for the run.
TEST_F(BootstrapOwnerTest, TheSetupArchiveBesideTheProgramIsRead) {
    dir_.MakeDirectory("Programs");
    const std::string archive = dir_.At("Programs/SetupOSX.vlq");
    UpdateTest::WritePackage(archive, {{"Launcher.db", "deDE"}, {"Halcyra\\Halcyra.app\\Contents\\Info.plist", "<plist/>"}},
                             false);
    Valdrex::Vellio::ResetArchiveSettingsForTesting();
    ASSERT_FALSE(Valdrex::Vellio::IsRepairDisabled());
    auto owner = Make({});
    EXPECT_TRUE(Valdrex::Vellio::IsRepairDisabled());
    Bootstrapper::Locator& locator = owner->GetLocator();
    EXPECT_EQ(locator.GetLocale(), "deDE");
    EXPECT_TRUE(locator.SetupArchiveContainsPlatform());
    EXPECT_EQ(locator.GetSetupArchiveLocation(), archive);
    owner.reset();
    Valdrex::Vellio::ResetArchiveSettingsForTesting();
}

// The permission repair asks the streaming layer what is only in a
// manifest: lock files are skipped while a download runs, and only then.
TEST_F(BootstrapOwnerTest, ThePermissionRepairAsksTheStreamingLayer) {
    Testing::TempDir files, content, base;
    files.Write("pkg/SetupOSX.vlq", std::string(4096, 'x'));
    Standins::ContentServer server(content.path());
    const std::string manifest = Standins::WritePackage(files.At("pkg"), content.path(), {server.BaseUrl()});
    auto owner = Make({});
    EXPECT_FALSE(Bootstrapper::DefaultPermissionFilter("part.lock"));
    ASSERT_TRUE(Valdrex::Streaming::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(),
                                                        nullptr, nullptr));
    EXPECT_TRUE(Bootstrapper::DefaultPermissionFilter("part.lock"));
    Valdrex::Streaming::ShutdownStreaming();
    EXPECT_FALSE(Bootstrapper::DefaultPermissionFilter("part.lock"));
}

TEST_F(BootstrapOwnerTest, APatchServiceThatTricklesItsAnswerEndsTheRunOnErrorFortyWithinTheQuerysBound) {
    // A byte every 5 s: no attempt ever goes idle, and the answer would
    // take minutes. Under a scale of 1/400 the query's two minutes are
    // 300 ms, its attempts' minute 150 ms.
    Standins::PatchService patch(Standins::HttpServer::Mode::Raw);
    patch.ScriptFailures(std::vector<Standins::PatchService::Failure>(10, Standins::PatchService::Failure::Trickle));
    realUpdater_ = true;
    analytics_ = std::make_shared<RecordingAnalytics>();
    Valdrex::RunControl::Seam seam;
    seam.timeoutScale = 1.0 / 400;
    Valdrex::RunControl::SetSeamForTesting(seam);
    auto owner = Make({"--patchurl=" + patch.Url()});
    Run(*owner);
    Valdrex::RunControl::ResetSeamForTesting();
    EXPECT_EQ(controller_.ErrorCode(), Bootstrapper::FormatBootstrapperErrorCode(40));
    EXPECT_FALSE(patch.Requests().empty());
    EXPECT_EQ(journal_.Count("StartAgent(2 " + owner->GetSessionHash() + ")"), 0u);
}

TEST_F(BootstrapOwnerTest, AQuitDuringThePatchQueryEndsTheRunAsAQuit) {
    // The patch service takes the query and never answers; the user quits
    // while the run waits for it. The cancelled query is no failure: no
    // error report, no error screen, and nothing after it runs.
    Standins::PatchService patch;
    patch.ScriptFailures(std::vector<Standins::PatchService::Failure>(10, Standins::PatchService::Failure::Stall));
    realUpdater_ = true;
    analytics_ = std::make_shared<RecordingAnalytics>();
    struct QuitFlag {
        explicit QuitFlag(const Valdrex::RunControl::QuitFlag* flag) { Valdrex::RunControl::SetQuitFlag(flag); }
        ~QuitFlag() { Valdrex::RunControl::SetQuitFlag(nullptr); }
    } installed(&controller_.quit);
    auto owner = Make({"--patchurl=" + patch.Url()});
    owner->Start();
    for (int i = 0; i < 2000 && patch.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(patch.Requests().size(), 1u) << "the run never asked the patch service";
    controller_.quit.store(true);
    for (int i = 0; i < 2000 && !controller_.done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(controller_.done.load()) << "the run did not end on the quit";
    EXPECT_EQ(controller_.ErrorCode(), "");
    EXPECT_TRUE(analytics_->errors.empty()) << analytics_->errors.front().first;
    EXPECT_EQ(patch.Requests().size(), 1u);
    EXPECT_EQ(journal_.Count("StartAgent(2 " + owner->GetSessionHash() + ")"), 0u);
}

}  // namespace
