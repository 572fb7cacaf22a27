// The local platform's packages: what the setup's update handler needs of
// them (signed with the stand-in key, every file with its MD5 for the
// check after extraction, published under the name the setup streams), and
// the newer setup's bundle version and settings.
#include "tools/standins/road_packages.h"

#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/handle/archive_manager.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "bootstrapper/helpers/versioned_app_finder.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/update/extractor.h"
#include "bootstrapper/update/update_handler.h"
#include "platform/settings.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"
#include "tools/standins/package_key.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

TEST(RoadPlist, SetsTheBuildAndTheSettings) {
    // Holds a short three-part version beside two full four-part ones, and a setting whose value
    // differs from the replacement used below.
    const std::string plist =
        "<plist>\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>1.10.2</string>\n"
        "\t<key>CFBundleVersion</key>\n\t<string>1.10.2.2254</string>\n"
        "\t<key>ValdrexFileVersion</key>\n\t<string>1.10.2.2254</string>\n"
        "\t<key>ReportIntakePort</key>\n\t<string>1</string>\n</dict>\n</plist>\n";
    // Only the fourth number of a four-part numeric version changes: 1.10.2.2254 with build 2300
    // becomes 1.10.2.2300. Fewer parts, or a part that is no number, leave the text as it was.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"both full versions, not the short one", plist,
         "<plist>\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>1.10.2</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>1.10.2.2300</string>\n"
         "\t<key>ValdrexFileVersion</key>\n\t<string>1.10.2.2300</string>\n"
         "\t<key>ReportIntakePort</key>\n\t<string>1</string>\n</dict>\n</plist>\n"},
        {"a three-part version stays", "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>",
         "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>"},
        {"text that is no version stays", "<dict><key>CFBundleVersion</key><string>1.a.3.4</string></dict>",
         "<dict><key>CFBundleVersion</key><string>1.a.3.4</string></dict>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Standins::WithBuild(c.in, 2300), c.out) << c.name;

    // An existing key keeps its place, and only its string is replaced.
    const std::string replaced = Standins::WithString(plist, "ReportIntakePort", "4242");
    EXPECT_NE(replaced.find("<key>ReportIntakePort</key>\n\t<string>4242</string>"), std::string::npos) << replaced;
    // A key that is not there yet is added just before the closing dict tag, with < and & escaped
    // so that the plist stays valid XML.
    const std::string added = Standins::WithString(plist, "PackageVerificationKey", "a<b&c");
    EXPECT_NE(added.find("\t<key>PackageVerificationKey</key>\n\t<string>a&lt;b&amp;c</string>\n</dict>"),
              std::string::npos)
        << added;
    // Without a dict there is nowhere to add a key, so this throws instead of returning the text
    // unchanged.
    EXPECT_THROW(Standins::WithString("<plist/>", "X", "y"), std::runtime_error);
}

// Gives each test a temporary folder and a packager that works inside it. The archives it packs
// stay in "work" under the stem passed to Publish, which is where OpenBuilt looks for them.
class RoadPackagesTest : public ::testing::Test {
protected:
    // The override is set through a free function and would outlast the test, so it is cleared
    // here, where it also runs after a failed ASSERT.
    void TearDown() override { Platform::SetSettingOverride({}); }

    // The archive the platform packed for `stem`, opened.
    HVARCHIVE OpenBuilt(const std::string& stem) {
        // Starts at 0, the value callers test before they use the handle. EXPECT is used for the
        // open because ASSERT cannot return from a function with a result.
        HVARCHIVE archive = 0;
        EXPECT_TRUE(VFileOpenArchive(dir.At("work/" + stem + ".vlq").c_str(), 0, 0x800, &archive));
        return archive;
    }

    // Declared before the packager, whose work path is taken from it.
    Testing::TempDir dir{"hcy-road"};
    Standins::RoadPackages packages{dir.At("work"), Standins::VlqProgramPath()};
};

TEST_F(RoadPackagesTest, TheAgentPackageIsSignedCarriesDigestsAndIsPublishedUnderItsStreamingName) {
    const std::string tree = packages.AgentTree(4100, R"({"games": {}})");
    // The build number becomes the fourth part of the agent's version.
    EXPECT_TRUE(Testing::TempDir::Read(tree + "/Agent.app/Contents/Info.plist").find("2.0.0.4100") != std::string::npos);
    // The two names have different uses: "SetupOSX.vlq" is the name the content is published
    // under, while "agent" is the stem of both the packed archive and the manifest name.
    const std::string manifest =
        packages.Publish(tree, "SetupOSX.vlq", dir.MakeDirectory("content"), {"http://127.0.0.1:1/"}, "agent");
    // rfind with position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(manifest.rfind("agent-", 0), 0u) << manifest;
    const std::string text = Testing::TempDir::Read(dir.At("content/" + manifest));
    EXPECT_NE(text.find("name=SetupOSX.vlq"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(dir.At("content/data/SetupOSX.vlq")));

    const std::string key = Standins::StandinPackageVerificationKey();
    Platform::SetSettingOverride([key](const std::string& name) -> std::optional<std::string> {
        if (name == "PackageVerificationKey") return key;
        return std::nullopt;
    });
    HVARCHIVE archive = OpenBuilt("agent");
    ASSERT_NE(archive, 0u);
    uint32_t verdict = 0;
    // A successful call only says that the check ran; whether the signature holds is in the
    // verdict, so both are tested.
    EXPECT_TRUE(VFileAuthenticateArchive(archive, &verdict));
    EXPECT_EQ(verdict, Valdrex::Vellio::AUTH_AUTHENTICATED);
    // The setup checks each extracted agent file against its stored MD5.
    for (const char* name : {"Agent.app\\Contents\\MacOS\\Agent", "Agent.app\\Contents\\Info.plist", "Agent.scenario"}) {
        HVFILE file = nullptr;
        // Names inside the archive use backslashes. ASSERT stops here on a failed open, since the
        // handle is used right below.
        ASSERT_NE(VFileOpenFile(archive, name, 0, &file), 0) << name;
        uint8_t md5[16];
        // Only the presence of a stored digest is tested; the bytes are not compared here.
        EXPECT_TRUE(VFileGetFileMD5(file, md5)) << name;
        VFileCloseFile(file);
    }
    VFileCloseArchive(archive);
}

// The setup takes an agent for installed only when its versioned folder is
// beside it; otherwise every run would extract it again over the running one.
TEST_F(RoadPackagesTest, TheExtractedAgentPackageIsAnInstalledAgent) {
    packages.Publish(packages.AgentTree(4100, "{}"), "SetupOSX.vlq", dir.MakeDirectory("content"),
                     {"http://127.0.0.1:1/"}, "agent");
    // Temporary paths stand in for the machine's own program and shared folders. The application
    // bundle itself is never created, only the folder around it.
    Bootstrapper::LocatorEnvironment environment;
    environment.applicationPath = dir.MakeDirectory("program") + "/Cardhaven Setup.app";
    environment.sharedDataFolder = dir.MakeDirectory("shared");
    auto locator = boost::make_shared<Bootstrapper::Locator>(environment);
    // Built with null for the other two collaborators; the test calls nothing but IsAgentMissing
    // on it.
    Bootstrapper::UpdateHandler handler(nullptr, locator, nullptr);
    // Asked before extraction as well, so the later false must come from the extracted files and
    // not from a fixed answer.
    EXPECT_TRUE(handler.IsAgentMissing()) << "nothing installed yet";

    HVARCHIVE archive = OpenBuilt("agent");
    ASSERT_NE(archive, 0u);
    {
        // The inner scope destroys the extractor before the archive it reads from is closed.
        // Verify comes after ExtractAll because it checks the files that were written.
        Bootstrapper::Extractor extractor(archive, locator->GetAgentDirectory(), nullptr, nullptr);
        extractor.ExtractAll("");
        EXPECT_TRUE(extractor.Verify(""));
    }
    VFileCloseArchive(archive);
    // The same handler object is asked again, so it has to look at the disk anew and may not keep
    // its first answer.
    EXPECT_FALSE(handler.IsAgentMissing());
    EXPECT_EQ(locator->GetNewestAgentBuild(Bootstrapper::VARIANT_MASK_ANY), 4100);
    // The retail mask finds the same build as the open one, so the packaged agent counts as a
    // retail variant.
    EXPECT_EQ(locator->GetNewestAgentBuild(Bootstrapper::VARIANT_MASK_RETAIL), 4100);
}

TEST_F(RoadPackagesTest, TheNewerSetupIsACopyWithTheRaisedBuildAndThePlatformsSettings) {
    Standins::BundleSpec spec;
    spec.name = "Cardhaven Setup";
    spec.version = "1.10.2.2254";
    // One setting is overridden by SetupTree and the other is not, which shows that a replacement
    // leaves the rest alone.
    spec.info = {{"ReportIntakePort", "1"}, {"SharedUserDataFolder", "/somewhere"}};
    const Standins::Bundle program = Standins::MakeBundle(dir.MakeDirectory("program"), spec);
    // Copies the bundle, turns 1.10.2.2254 into 1.10.2.2300 and applies the given settings to the
    // copy.
    const std::string tree = packages.SetupTree(program.path, 2300, {{"ReportIntakePort", "4242"}});
    const std::string plist = Testing::TempDir::Read(tree + "/Cardhaven Setup.app/Contents/Info.plist");
    EXPECT_NE(plist.find("<string>1.10.2.2300</string>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<string>4242</string>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<string>/somewhere</string>"), std::string::npos) << plist;
    // Only the plist may differ: the program must be copied byte for byte.
    EXPECT_EQ(Testing::TempDir::Read(tree + "/Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup"),
              Testing::TempDir::Read(program.executable));
    // The copy must also keep the owner's execute permission, or the new setup could not be
    // started.
    EXPECT_NE(fs::status(tree + "/Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup").permissions() &
                  fs::perms::owner_exec,
              fs::perms::none);

    // A folder without a bundle's contents is refused by an exception, not turned into an
    // incomplete tree.
    EXPECT_THROW(packages.SetupTree(dir.MakeDirectory("not-a-bundle"), 2300, {}), std::runtime_error);
}

TEST_F(RoadPackagesTest, AFailingToolSaysWhatFailed) {
    // /bin/false does nothing but exit with a failure, so it takes the place of a packing tool
    // that fails.
    Standins::RoadPackages broken(dir.At("broken"), "/bin/false");
    // Building the tree does not depend on the tool, so this succeeds and the failure comes from
    // Publish alone.
    const std::string tree = broken.AgentTree(4100, "{}");
    try {
        broken.Publish(tree, "SetupOSX.vlq", dir.MakeDirectory("content"), {"http://127.0.0.1:1/"}, "agent");
        // Reached only if Publish did not throw. ADD_FAILURE records a failure without throwing,
        // so the handler below is not entered.
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
        // The message must name both the tool and the step, here "pack".
        EXPECT_NE(std::string(failure.what()).find("/bin/false pack"), std::string::npos) << failure.what();
    }
}

}  // namespace
