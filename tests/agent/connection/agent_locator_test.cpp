#include "agent/connection/agent_locator.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Agent {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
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

}  // namespace
}  // namespace Agent
