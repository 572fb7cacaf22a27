#include "agent/connection/agent_locator.h"

#include "agent/common/agent_errors.h"
#include "agent/connection/async_status_check.h"
#include "core/process/process.h"
#include "platform/folders.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Agent {
namespace {

namespace fs = std::filesystem;

// Writable by its owner only, whatever the umask: a run as root reads no
// other option file.
void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

class AgentLocatorTest : public ::testing::Test {
protected:
    Testing::TempDir dir{"hcy-loc"};
    std::string program = dir.path() + "/Setup.app";
    void SetUp() override { fs::create_directories(program); }
};

TEST_F(AgentLocatorTest, OptionFileNamesTheAgentFolder) {
    struct Case {
        const char* options;
        const char* agentFolder;  // relative to the test folder; created
        const char* expected;     // relative; null: not found there
    };
    const Case cases[] = {
        {"agentdir=@/Opt\n", "Opt/Agent.app", "Opt/Agent.app"},
        {"x=1\r\nhcydir=@/X\r\n", "X/Agent/Agent.app", "X/Agent/Agent.app"},
        {"agentdir=@/Opt\nhcydir=@/X\n", "X/Agent/Agent.app", nullptr},  // agentdir wins, and is missing
        {"nothing here\n", "Opt/Agent.app", nullptr},
    };
    for (const Case& c : cases) {
        Testing::TempDir local{"hcy-loc"};
        std::string options = c.options;
        for (size_t at; (at = options.find('@')) != std::string::npos;) options.replace(at, 1, local.path());
        const std::string setup = local.path() + "/Setup.app";
        fs::create_directories(setup);
        WriteFile(local.path() + "/Setup.DEBUG", options);
        fs::create_directories(local.path() + "/" + c.agentFolder);
        std::string path;
        const bool found = AgentLocator(setup).LocateFromOptionFile(path);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found) << c.options;
        } else {
            EXPECT_TRUE(found) << c.options;
            EXPECT_EQ(path, local.path() + "/" + c.expected) << c.options;
        }
    }
}

TEST_F(AgentLocatorTest, FindsTheAgentUnderAppsHalcyraOfTheProgramsPath) {
    const std::string root = dir.path() + "/Library";
    const std::string inside = root + "/Apps/halcyra/Setup.app";  // the search ignores case
    fs::create_directories(inside);
    fs::create_directories(root + "/Apps/Halcyra/Agent/Agent.app");
    std::string path;
    ASSERT_TRUE(AgentLocator(inside).Locate(path));
    EXPECT_EQ(path, root + "/Apps/Halcyra/Agent/Agent.app");
}

TEST_F(AgentLocatorTest, OptionFileComesBeforeTheProgramsFolder) {
    const std::string inside = dir.path() + "/Apps/Halcyra/Setup.app";
    fs::create_directories(inside);
    fs::create_directories(dir.path() + "/Apps/Halcyra/Agent/Agent.app");
    fs::create_directories(dir.path() + "/Opt/Agent.app");
    std::string path;
    ASSERT_TRUE(AgentLocator(inside).Locate(path));
    EXPECT_EQ(path, dir.path() + "/Apps/Halcyra/Agent/Agent.app");
    WriteFile(dir.path() + "/Apps/Halcyra/Setup.DEBUG", "agentdir=" + dir.path() + "/Opt\n");
    ASSERT_TRUE(AgentLocator(inside).Locate(path));
    EXPECT_EQ(path, dir.path() + "/Opt/Agent.app");
}

TEST_F(AgentLocatorTest, TheProgramsAgentFolderComesFirst) {
    const std::string inside = dir.path() + "/Apps/Halcyra/Setup.app";
    fs::create_directories(inside);
    fs::create_directories(dir.path() + "/Apps/Halcyra/Agent/Agent.app");
    WriteFile(dir.path() + "/Apps/Halcyra/Setup.DEBUG", "agentdir=" + dir.path() + "/Opt\n");
    fs::create_directories(dir.path() + "/Opt/Agent.app");
    AgentLocator locator(inside);
    std::string path;
    // A folder without an agent yet: the usual places.
    locator.SetAgentDirectory(dir.path() + "/Given");
    ASSERT_TRUE(locator.Locate(path));
    EXPECT_EQ(path, dir.path() + "/Opt/Agent.app");
    fs::create_directories(dir.path() + "/Given/Agent.app");
    ASSERT_TRUE(locator.Locate(path));
    EXPECT_EQ(path, dir.path() + "/Given/Agent.app");
    WriteFile(dir.path() + "/Given/Agent.dat", "4321\n");
    EXPECT_EQ(locator.ReadPort(), 4321);
}

TEST_F(AgentLocatorTest, PortFileBesideTheAgent) {
    WriteFile(dir.path() + "/Setup.DEBUG", "agentdir=" + dir.path() + "\n");
    const AgentLocator locator(program);
    // No agent and no port file: the default port.
    EXPECT_EQ(locator.ReadPort(), kDefaultAgentPort);
    fs::create_directories(dir.path() + "/Agent.app");
    EXPECT_EQ(locator.ReadPort(), kDefaultAgentPort);
    // Reading makes no port file (the agent writes it once it listens).
    EXPECT_FALSE(fs::exists(dir.path() + "/Agent.dat"));

    struct Case {
        const char* text;
        int port;
    };
    const Case cases[] = {{"4321\n", 4321}, {"", kDefaultAgentPort}, {"abc", 0}, {"99999999999999", 0}, {"70000", 0}};
    for (const Case& c : cases) {
        WriteFile(dir.path() + "/Agent.dat", c.text);
        EXPECT_EQ(locator.ReadPort(), c.port) << c.text;
    }
}

TEST_F(AgentLocatorTest, AnOverlongPortFileIsRefusedUnread) {
    WriteFile(dir.path() + "/Setup.DEBUG", "agentdir=" + dir.path() + "\n");
    fs::create_directories(dir.path() + "/Agent.app");
    const AgentLocator locator(program);
    // A port followed by padding: one byte over the bound already refuses
    // it, and a sparse 64 MiB file is never read into memory.
    const std::string file = dir.path() + "/Agent.dat";
    WriteFile(file, "4321\n" + std::string(251, ' '));
    EXPECT_EQ(locator.ReadPort(), 4321);
    WriteFile(file, "4321\n" + std::string(252, ' '));
    EXPECT_EQ(locator.ReadPort(), 0);
    WriteFile(file, "4321\n");
    fs::resize_file(file, uint64_t{64} << 20);
    EXPECT_EQ(locator.ReadPort(), 0);
}

TEST_F(AgentLocatorTest, OptionValueEndsAtTheLineAndMustFit) {
    std::string value;
    EXPECT_TRUE(AgentLocator::ReadOptionValue("a\nagentdir=/x y\r\nb", "agentdir=", value));
    EXPECT_EQ(value, "/x y");
    EXPECT_FALSE(AgentLocator::ReadOptionValue("agentdir=" + std::string(2000, 'a'), "agentdir=", value));
    EXPECT_FALSE(AgentLocator::ReadOptionValue("hcydir=/x", "agentdir=", value));
}

// What another local user writes or plants, as a real second user, in the
// places a run as root looks at: never read, never started.
class AgentTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        Platform::SetFolderRootForTests(dir.path());
        ASSERT_EQ(::chmod(dir.MakeDirectory("Shared").c_str(), 01777), 0);
    }
    void TearDown() override { Platform::SetFolderRootForTests(""); }

    Testing::TempDir dir{"hcy-trust"};
};

TEST_F(AgentTrustTest, AnOptionFileOthersCanWriteIsNotReadAsRoot) {
    const std::string programs = dir.MakeDirectory("programs");
    fs::create_directories(programs + "/Setup.app");
    ASSERT_EQ(::chown(programs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const Testing::PlantedBundle agent(dir.At("opt/Agent.app"));
    ASSERT_TRUE(agent.Plant());
    const std::string file = programs + "/Setup.DEBUG";
    const std::string text = "agentdir=" + dir.At("opt") + "\n";
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return Testing::PlantFile(file.c_str(), text.c_str(), 0644); }),
              Testing::ChildResult::Passed);

    AgentLocator locator(programs + "/Setup.app");
    std::string path;
    EXPECT_FALSE(locator.LocateFromOptionFile(path));
    EXPECT_FALSE(locator.Locate(path) && path == agent.path) << path;

    // The same text in a file of root's that only root may write is read,
    // once the folder holding it is no other user's; one that its group may
    // change is not.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_TRUE(Testing::PlantFile(file.c_str(), text.c_str(), 0644));
    EXPECT_FALSE(locator.LocateFromOptionFile(path));
    ASSERT_EQ(::chown(programs.c_str(), 0, 0), 0);
    ASSERT_TRUE(locator.LocateFromOptionFile(path));
    EXPECT_EQ(path, agent.path);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_FALSE(locator.LocateFromOptionFile(path));
}

TEST_F(AgentTrustTest, ABundlePlantedInTheSharedFolderIsNotStarted) {
    const std::string marker = dir.At("Shared/planted-agent-ran");
    const Testing::PlantedBundle planted(dir.At("Shared/Halcyra/Agent/Agent.app"),
                                         "#!/bin/sh\ntouch '" + marker + "'\n");
    ASSERT_EQ(Testing::RunAsSecondUser([&planted] { return planted.Plant(); }), Testing::ChildResult::Passed);
    const std::string program = dir.At("programs/Setup.app");
    fs::create_directories(program);

    std::string path;
    EXPECT_FALSE(AgentLocator(program).Locate(path));
    AsyncStatusCheck check("halcyra", program, "enUS", "", "default");
    EXPECT_FALSE(check.LaunchAgent(0));
    EXPECT_EQ(check.GetError(), AGENT_ERROR_NO_APPLICATION);
    EXPECT_FALSE(fs::exists(marker));

    // The same bundle made by root, in folders only root may change, is the agent.
    fs::remove_all(dir.At("Shared/Halcyra"));
    const Testing::PlantedBundle owned(dir.At("Shared/Halcyra/Agent/Agent.app"));
    ASSERT_TRUE(owned.Plant());
    ASSERT_TRUE(AgentLocator(program).Locate(path));
    EXPECT_EQ(path, owned.path);
    // ...unless a folder on the way lets others replace it.
    ASSERT_EQ(::chmod(dir.At("Shared/Halcyra/Agent").c_str(), 0777), 0);
    EXPECT_FALSE(AgentLocator(program).Locate(path));
}

// Nothing that the user a run acts for, or a member of the group sharing
// the tree, can change runs as root: in an elevated copy the agent runs as
// that user, and a run that acts for root itself starts only an agent that
// root alone can change. Started the way a program is started without the
// elevation helper.
TEST_F(AgentTrustTest, AnAgentTheUserOrTheGroupCanChangeNeverRunsAsRoot) {
    const std::string record = dir.At("Shared/ran-as");
    const std::string script = Testing::UidRecordingScript(record);
    const std::string program = dir.At("programs/Setup.app");
    fs::create_directories(program);
    auto start = [&program] {
        std::string path;
        if (!AgentLocator(program).Locate(path)) return false;
        Valdrex::Process::LaunchOptions options;
        options.elevation = Valdrex::Process::ELEVATION_NEVER;
        return Valdrex::Process::Launch(path.c_str(), options, nullptr);
    };
    const std::string nobody = std::to_string(Testing::kNobodyUid) + "\n";

    // Planted in the shared folder by the very user the run acts for.
    const Testing::PlantedBundle planted(dir.At("Shared/Halcyra/Agent/Agent.app"), script);
    ASSERT_EQ(Testing::RunAsSecondUser([&planted] { return planted.Plant(); }), Testing::ChildResult::Passed);
    EXPECT_FALSE(start());
    {
        Testing::ActingForUser acting(Testing::kNobodyUid);
        ASSERT_TRUE(start());
        EXPECT_EQ(Testing::WaitForRecord(record), nobody);
    }
    fs::remove_all(dir.At("Shared/Halcyra"));
    fs::remove(record);

    // Root's tree, shared through a throwaway group one of whose members
    // rewrites the program.
    const gid_t group = Testing::FreeGroupId();
    const Testing::PlantedBundle shared(dir.At("Shared/Halcyra/Agent/Agent.app"));
    ASSERT_TRUE(shared.Plant());
    for (const std::string& path : {dir.At("Shared/Halcyra"), dir.At("Shared/Halcyra/Agent"), shared.path,
                                    shared.path + "/Contents", shared.macos, shared.executable}) {
        ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    }
    constexpr uid_t kMember = 4243;
    ASSERT_EQ(Testing::RunAsGroupMember([&] { return Testing::RewriteFile(shared.executable.c_str(), script.c_str()); },
                                        group, kMember, group),
              Testing::ChildResult::Passed);
    EXPECT_FALSE(start());
    {
        // The user the copy acts for is not in that group: one of its
        // members could have written the program, so it is not started.
        Testing::ActingForUser acting(Testing::kNobodyUid);
        EXPECT_FALSE(start());
    }
    EXPECT_FALSE(fs::exists(record));
    // Once only root may change it, a run that acts for root starts it as root.
    for (const std::string& path : {dir.At("Shared/Halcyra"), dir.At("Shared/Halcyra/Agent"), shared.path,
                                    shared.path + "/Contents", shared.macos, shared.executable})
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_TRUE(start());
    EXPECT_EQ(Testing::WaitForRecord(record), "0\n");
}

}  // namespace
}  // namespace Agent
