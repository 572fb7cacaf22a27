#include "bootstrapper/options/launch_manager.h"

#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "tests/support/temp_dir.h"

namespace Bootstrapper {
namespace {

using ::Testing::TempDir;
using Strings = std::vector<std::string>;

// Parse applies the command line twice (before and after the option file),
// so tests that read what reached the locator look at each call once.
Strings Once(const Strings& calls) {
    Strings out;
    for (const std::string& call : calls) {
        if (std::find(out.begin(), out.end(), call) == out.end()) out.push_back(call);
    }
    return out;
}

// Records what the options set on the locator, in order.
class FakeLocator : public LocatorOptionTarget {
public:
    void SetPlatformDirectory(const std::string& p, bool e) override { Record("hcydir", p, e); }
    void SetAgentDirectory(const std::string& p, bool e) override { Record("agentdir", p, e); }
    void SetSetupDirectory(const std::string& p, bool e) override { Record("setupdir", p, e); }
    void SetPatchUrl(const std::string& u, bool e) override { Record("patchurl", u, e); }
    void SetLocale(const std::string& code) override { Record("locale", code, true); }
    void SetProcessPath(const std::string& p) override {
        processPath = p;
        Record("processpath", p, false);
    }
    void SetInstallerTomePath(const std::string& p) override { Record("tomepath", p, false); }
    const std::string& GetApplicationPath() const override { return applicationPath; }
    const std::string& GetProcessPath() const override { return processPath; }

    std::string applicationPath = "/apps/Cardhaven Launcher.app";
    std::string processPath;
    Strings calls;

private:
    void Record(const char* what, const std::string& value, bool explicitValue) {
        calls.push_back(std::string(what) + ":" + value + (explicitValue ? "!" : ""));
    }
};

class LaunchManagerTest : public ::testing::Test {
protected:
    LaunchManagerTest()
        : locator(boost::make_shared<FakeLocator>()), manager(boost::make_shared<LaunchManager>(locator)) {
        locator->applicationPath = dir.At("Cardhaven Launcher.app");
        // Files a test writes count as root's, and the run has no
        // administrator rights unless a test says so.
        manager->SetOptionFilePolicy({[this] { return administrator; }, ::getuid()});
    }

    void Parse(const Strings& options) {
        Strings arguments{"/apps/program"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        manager->Parse(arguments);
    }
    void WriteOptionFile(const std::string& text, mode_t mode = 0644) {
        dir.Write("Cardhaven Launcher.DEBUG", text, mode);
    }
    Strings Restart() const {
        std::list<std::string> out;
        manager->BuildArgumentList(out);
        return Strings(out.begin(), out.end());
    }
    Strings Unknown() const {
        const std::list<std::string> out = manager->GetUnknownOptionArguments();
        return Strings(out.begin(), out.end());
    }
    // A fresh manager for an application at `applicationPath`, parsed with an
    // optional --processpath and an optional `option`=`value`.
    static boost::shared_ptr<LaunchManager> ParsedFor(const char* applicationPath, const char* processPath,
                                                      const char* option, const char* value) {
        auto target = boost::make_shared<FakeLocator>();
        target->applicationPath = applicationPath;
        auto options = boost::make_shared<LaunchManager>(target);
        Strings arguments{"program"};
        if (processPath != nullptr) arguments.push_back(std::string("--processpath=") + processPath);
        if (value != nullptr) arguments.push_back(std::string(option) + "=" + value);
        options->Parse(arguments);
        return options;
    }

    TempDir dir;
    boost::shared_ptr<FakeLocator> locator;
    boost::shared_ptr<LaunchManager> manager;
    bool administrator = false;
};

TEST(LaunchOptionTable, NamesAndLookup) {
    EXPECT_STREQ(GetLaunchOptionName(OPTION_INVALID), "invalid");
    EXPECT_STREQ(GetLaunchOptionName(OPTION_AGENTDIR), "--agentdir");
    EXPECT_STREQ(GetLaunchOptionName(OPTION_LOCALE), "--locale");
    EXPECT_STREQ(GetLaunchOptionName(OPTION_CRASHDELAY), "--crashdelay");
    EXPECT_STREQ(GetLaunchOptionName(OPTION_PROGRESS), "--progress");
    EXPECT_STREQ(GetLaunchOptionName(kLaunchOptionCount), "invalid");
    EXPECT_STREQ(GetLaunchOptionName(-1), "invalid");
    for (int32_t i = 1; i < kLaunchOptionCount; ++i) {
        EXPECT_EQ(FindLaunchOption(GetLaunchOptionName(i)), i) << GetLaunchOptionName(i);
    }
    EXPECT_EQ(FindLaunchOption("--AgentDir"), OPTION_AGENTDIR);
    EXPECT_EQ(FindLaunchOption("invalid"), OPTION_INVALID);
    EXPECT_EQ(FindLaunchOption("--agentdirx"), OPTION_INVALID);
    EXPECT_EQ(FindLaunchOption("agentdir"), OPTION_INVALID);
}

TEST(LaunchOptionTable, IntegersReadLikeAtoi) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12}, {"  -7", -7}, {"+3x", 3}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseOptionInteger(c.text), c.value) << c.text;
}

TEST_F(LaunchManagerTest, OptionsAreSplitTrimmedAndKeptAsWritten) {
    manager->ParseOption("  \"--AgentDir\" = \" /a b/ \"\t", true);
    manager->ParseOption("--forceupdate", true);
    manager->ParseOption("--x=a=b", true);
    manager->ParseOption("\r\n--session=\"\"\v", true);
    const LaunchManager::OptionMap expected{
        {"--AgentDir", "/a b/"}, {"--forceupdate", ""}, {"--x", "a=b"}, {"--session", ""}};
    EXPECT_EQ(manager->GetOptions(), expected);

    manager->ParseOption("--x=kept", false);
    manager->ParseOption("--x=replaced", true);
    EXPECT_EQ(manager->GetOptions().at("--x"), "replaced");
}

TEST_F(LaunchManagerTest, OptionsTakeTheirEffects) {
    Parse({"--AgentDir=/ag", "--HCYDIR=/hcy", "--setupdir=/setup", "--patchurl=http://127.0.0.1:1/p",
           "--tomepath=/t/Installer Tome 1.VLQ", "--lang=deDE", "--mfilurl=http://m", "--latestversion=2300",
           "--forceupdate=no", "--fixpermissions", "--transport=1", "--session=\"1234\"",
           "--clientdir=/client", "--error=12abc"});
    EXPECT_EQ(Once(locator->calls), (Strings{"agentdir:/ag!", "hcydir:/hcy!", "locale:deDE!",
                                        "patchurl:http://127.0.0.1:1/p!", "setupdir:/setup!",
                                        "tomepath:/t/Installer Tome 1.VLQ"}));
    EXPECT_TRUE(manager->IsForceUpdate());  // a flag ignores its value
    EXPECT_FALSE(manager->IsElevated());
    EXPECT_FALSE(manager->IsSpawned());
    EXPECT_EQ(manager->GetMfilUrl(), "http://m");
    EXPECT_EQ(manager->GetLatestVersion(), 2300);
    EXPECT_EQ(manager->GetTransport(), 1);
    EXPECT_EQ(manager->GetSession(), "1234");
    EXPECT_EQ(manager->GetClientDir(), "/client");
    EXPECT_EQ(manager->GetErrorCode(), 12);
    EXPECT_TRUE(manager->GetUnknownOptions().empty());
}

TEST_F(LaunchManagerTest, DefaultsAndErrorCodes) {
    Parse({});
    EXPECT_EQ(manager->GetTransport(), kDefaultAgentTransport);
    EXPECT_EQ(manager->GetErrorCode(), 0);

    manager->ParseOption("--agenterror=2600", true);
    manager->ApplyOptions();
    EXPECT_EQ(manager->GetErrorCode(), 1000);
    EXPECT_EQ(manager->GetAgentErrorCode(), 2600);
}

TEST_F(LaunchManagerTest, ValuesThatWouldBreakPathsOrCommandLinesCountAsNotGiven) {
    Parse({"--agentdir=", "--hcydir=\"\"", "--locale=de", "--lang=de-DE", "--session=a\nb",
           "--tomepath"});
    EXPECT_TRUE(locator->calls.empty()) << locator->calls.front();
    EXPECT_EQ(manager->GetSession(), "");

    Parse({"--locale=\"frFR\"", "--session=42"});
    EXPECT_EQ(Once(locator->calls), Strings{"locale:frFR!"});
    EXPECT_EQ(manager->GetSession(), "42");
}

TEST_F(LaunchManagerTest, ModeFromOptionOrName) {
    const struct {
        const char* applicationPath;
        const char* processPath;  // "--processpath", or null
        const char* mode;         // "--mode" value, or null
        int32_t expected;
    } cases[] = {
        {"/a/Cardhaven Launcher.app", nullptr, " \"SeTuP\" ", 1},
        {"/a/Cardhaven Setup.app", nullptr, "LAUNCHER", 0},
        {"/a/Cardhaven Setup.app", nullptr, "other", 1},
        {"/a/Cardhaven Launcher.app", nullptr, nullptr, 0},
        {"/a/cardhaven SETUP.app", nullptr, nullptr, 1},
        {"/setup/Cardhaven.app", nullptr, nullptr, 0},  // only the stem counts
        {"/a/Cardhaven.setup", nullptr, nullptr, 0},
        {"/a/Cardhaven Launcher.app", "/b/Cardhaven Setup.app", nullptr, 1},
        {"/a/Cardhaven Setup.app", "/b/Cardhaven.app", nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParsedFor(c.applicationPath, c.processPath, "--mode", c.mode)->GetMode(), c.expected)
            << c.applicationPath << " " << (c.mode ? c.mode : "");
    }
}

TEST_F(LaunchManagerTest, ProductTypeFromOptionOrName) {
    const struct {
        const char* applicationPath;
        const char* processPath;
        const char* productType;
        int32_t expected;
    } cases[] = {
        {"/a/Cardhaven Public Test Setup.app", nullptr, nullptr, 2},
        {"/a/Cardhaven Public Setup.app", nullptr, nullptr, 0},
        {"/a/Cardhaven Beta Setup.app", nullptr, nullptr, 1},
        {"/a/Cardhaven beta Setup.app", nullptr, nullptr, 0},  // case counts here
        {"/Beta/Cardhaven Setup.app", nullptr, nullptr, 1},    // the whole path counts
        {"/a/Cardhaven Beta Setup.app", "/b/Cardhaven Setup.app", nullptr, 0},
        {"/Beta/x.app", "/b/Cardhaven Public Test.app", nullptr, 2},
        {"/a/Cardhaven Beta Setup.app", nullptr, "retail", 0},
        {"/a/Cardhaven Setup.app", nullptr, " \"BETA\"", 1},
        {"/a/Cardhaven Setup.app", nullptr, "Ptr", 2},
        {"/a/Cardhaven Setup.app", nullptr, "ptr2", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParsedFor(c.applicationPath, c.processPath, "--producttype", c.productType)->GetProductType(),
                  c.expected)
            << c.applicationPath;
    }
}

TEST_F(LaunchManagerTest, PackedElevatedArgument) {
    Parse({"--elevated --session=abc --locale=deDE --transport=1--b"});
    EXPECT_TRUE(manager->IsElevated());
    EXPECT_EQ(manager->GetSession(), "abc");
    EXPECT_EQ(Once(locator->calls), (Strings{"locale:deDE!"}));
    EXPECT_EQ(manager->GetOptions().at("--transport"), "1");  // a value is cut at "--"
    EXPECT_EQ(manager->GetOptions().count("--b"), 1u);
}

TEST_F(LaunchManagerTest, PackedFormOnlyAsTheSoleArgument) {
    Parse({"--elevated --session=abc", "--forceupdate"});
    EXPECT_FALSE(manager->IsElevated());
    EXPECT_TRUE(manager->IsForceUpdate());
    EXPECT_EQ(manager->GetOptions().count("--elevated --session"), 1u);
}

TEST(OptionFilePath, ExtensionOfTheLastComponentIsReplaced) {
    const struct {
        const char* application;
        const char* file;
    } cases[] = {
        {"/a/Cardhaven Setup.app", "/a/Cardhaven Setup.DEBUG"},
        {"/a/program", "/a/program.DEBUG"},
        {"/a.b/program", "/a.b/program.DEBUG"},
        {"/a/X.y.app", "/a/X.y.DEBUG"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetOptionFilePath(c.application), c.file);
}

TEST_F(LaunchManagerTest, OptionFileFillsWhatTheCommandLineLeaves) {
    WriteOptionFile("\xEF\xBB\xBF  forceupdate\r\nsession=\"file\"\r\n\r\n \"agentdir=/from file\" \r\nwhatever=1\n");
    Parse({"--session=cmd"});
    EXPECT_TRUE(manager->IsForceUpdate());
    EXPECT_EQ(manager->GetSession(), "cmd");
    EXPECT_EQ(locator->calls, Strings{"agentdir:/from file!"});
    EXPECT_EQ(Unknown(), Strings{"--whatever=1"});
    EXPECT_FALSE(manager->IsOptionFileRefused());
}

TEST_F(LaunchManagerTest, SpawnedRunIgnoresTheOptionFile) {
    WriteOptionFile("forceupdate\n");
    for (const char* spawn : {"--spawned", "--processpath=/b/Cardhaven Setup.app"}) {
        auto options = boost::make_shared<LaunchManager>(locator);
        options->SetOptionFilePolicy({[] { return false; }, ::getuid()});
        options->Parse({"program", spawn});
        EXPECT_TRUE(options->IsSpawned()) << spawn;
        EXPECT_FALSE(options->IsForceUpdate()) << spawn;
    }
}

TEST_F(LaunchManagerTest, ElevatedRunReadsOnlyAProtectedOptionFile) {
    const struct {
        const char* name;
        bool elevatedOption;
        bool administrator;
        bool ownedByTrustedOwner;
        mode_t mode;
        bool read;
    } cases[] = {
        {"plain run, user's file", false, false, false, 0644, true},
        {"elevated, protected file", true, false, true, 0644, true},
        {"elevated, other owner", true, false, false, 0644, false},
        {"administrator, other owner", false, true, false, 0644, false},
        {"elevated, group-writable", true, false, true, 0664, false},
        {"administrator, world-writable", false, true, true, 0646, false},
    };
    for (const auto& c : cases) {
        WriteOptionFile("forceupdate\n", c.mode);
        auto options = boost::make_shared<LaunchManager>(locator);
        const bool admin = c.administrator;
        options->SetOptionFilePolicy(
            {[admin] { return admin; }, c.ownedByTrustedOwner ? ::getuid() : ::getuid() + 1});
        options->Parse(c.elevatedOption ? Strings{"program", "--elevated"} : Strings{"program"});
        EXPECT_EQ(options->IsForceUpdate(), c.read) << c.name;
        EXPECT_EQ(options->IsOptionFileRefused(), !c.read) << c.name;
    }
}

TEST_F(LaunchManagerTest, UnprotectedFileOptionsNeverReachTheElevatedRestart) {
    WriteOptionFile("agentdir=/evil\nunknownflag\nsession=file\n", 0666);
    manager->SetOptionFilePolicy({[] { return false; }, ::getuid() + 1});
    Parse({"--session=cmd"});
    EXPECT_EQ(Once(locator->calls), Strings{"agentdir:/evil!"});  // this run is the user's own

    // Restarts as the same user pass everything on...
    EXPECT_EQ(Restart(), (Strings{"--agentdir=\"/evil\"", "--session=\"cmd\"", "--unknownflag"}));
    // ...an elevated one only what the file did not give.
    manager->SetOption(OPTION_ELEVATED, "", true);
    EXPECT_EQ(Restart(), (Strings{"--elevated", "--session=\"cmd\""}));
}

// The user's own run, and the runs that take none of the user's choices
// of root's work from their command line.
struct RunKind {
    const char* name;
    bool elevatedOption;
    bool packed;  // every option in one "--elevated --" argument
    bool forAnother;
};
const RunKind kRunKinds[] = {
    {"the user's own run", false, false, false},
    {"elevated", true, false, false},
    {"elevated, options packed", true, true, false},
    {"root's rights for another user", false, false, true},
};

// An elevated run, or one with root's rights acting for another user,
// takes no place, server, build or update option from its command line,
// not even a place below the shared folder: they are neither applied nor
// passed on, and the run says which, URLs by name alone. What the restart
// chain needs (the markers, the session, the locale) stays.
TEST_F(LaunchManagerTest, AnElevatedRunTakesNoPlaceServerBuildOrUpdateFromItsCommandLine) {
    const std::string shared = dir.MakeDirectory("Shared");
    dir.MakeDirectory("Shared/Halcyra");
    const struct {
        std::string option;
        std::string applied;  // what the user's own run sets on the locator; empty: none
        std::string logged;   // how an elevated run names it
    } ignored[] = {
        {"--hcydir=/etc", "hcydir:/etc!", "--hcydir=/etc"},
        {"--agentdir=" + shared + "/Halcyra/Agent", "agentdir:" + shared + "/Halcyra/Agent!",
         "--agentdir=" + shared + "/Halcyra/Agent"},
        {"--setupdir=" + shared + "/Halcyra/Setup", "setupdir:" + shared + "/Halcyra/Setup!",
         "--setupdir=" + shared + "/Halcyra/Setup"},
        {"--clientdir=" + shared, "", "--clientdir=" + shared},
        {"--tomepath=" + shared + "/Installer Tome 1.VLQ", "tomepath:" + shared + "/Installer Tome 1.VLQ",
         "--tomepath=" + shared + "/Installer Tome 1.VLQ"},
        {"--processpath=" + shared + "/Halcyra/Setup.app", "processpath:" + shared + "/Halcyra/Setup.app",
         "--processpath=" + shared + "/Halcyra/Setup.app"},
        {"--patchurl=http://user:secret@127.0.0.1:1/patch", "patchurl:http://user:secret@127.0.0.1:1/patch!",
         "--patchurl"},
        {"--mfilurl=http://user:secret@127.0.0.1:1/setup.mfil", "", "--mfilurl"},
        {"--latestversion=99999", "", "--latestversion=99999"},
        {"--forceupdate", "", "--forceupdate"},
    };
    const Strings kept = {"--session=s1", "--locale=deDE", "--custom=x"};
    for (const auto& run : kRunKinds) {
        SCOPED_TRACE(run.name);
        auto target = boost::make_shared<FakeLocator>();
        target->applicationPath = dir.At("Cardhaven Setup.app");
        auto options = boost::make_shared<LaunchManager>(target);
        const bool forAnother = run.forAnother;
        options->SetElevatedRunPolicy({[forAnother] { return forAnother; }});
        Strings arguments{"program"};
        std::string packed = "--elevated ";
        for (const auto& i : ignored) {
            arguments.push_back(i.option);
            packed += i.option + " ";
        }
        for (const std::string& k : kept) {
            arguments.push_back(k);
            packed += k + " ";
        }
        if (run.elevatedOption) arguments.push_back("--elevated");
        options->Parse(run.packed ? Strings{"program", packed} : arguments);

        const bool ignores = run.elevatedOption || run.forAnother;
        Strings applied = Once(target->calls);
        std::sort(applied.begin(), applied.end());
        Strings expected = {"locale:deDE!"};
        Strings logged;
        for (const auto& i : ignored) {
            if (!ignores && !i.applied.empty()) expected.push_back(i.applied);
            logged.push_back(i.logged);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(applied, expected);
        Strings said = options->GetIgnoredOptions();
        std::sort(said.begin(), said.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(said, ignores ? logged : Strings{});
        EXPECT_EQ(options->GetClientDir(), ignores ? "" : shared);
        EXPECT_EQ(options->GetMfilUrl(), ignores ? "" : "http://user:secret@127.0.0.1:1/setup.mfil");
        EXPECT_EQ(options->GetLatestVersion(), ignores ? 0 : 99999);
        EXPECT_EQ(options->IsForceUpdate(), !ignores);
        EXPECT_EQ(options->GetSession(), "s1");
        EXPECT_EQ(options->IsElevated(), run.elevatedOption);
        // Started by another copy all the same.
        EXPECT_TRUE(options->IsSpawned());

        std::list<std::string> restart;
        options->BuildArgumentList(restart);
        const std::string all = ::testing::PrintToString(restart);
        for (const char* name :
             {"--hcydir", "--agentdir", "--setupdir", "--clientdir", "--tomepath", "--processpath", "--patchurl",
              "--mfilurl", "--latestversion", "--forceupdate"}) {
            EXPECT_EQ(all.find(name) == std::string::npos, ignores) << name << " " << all;
        }
        for (const char* name : {"--session", "--locale", "--custom"}) {
            EXPECT_NE(all.find(name), std::string::npos) << name << " " << all;
        }
        EXPECT_EQ(all.find("--spawned") != std::string::npos, ignores) << all;
    }
}

namespace asked {
// Each debug crash thread that ran to its end, in order of their ends.
std::mutex g_mutex;
std::condition_variable g_ended;
std::vector<uint32_t> g_sleptMs;
thread_local uint32_t t_sleptMs = 0;
void Sleep(uint32_t ms) { t_sleptMs = ms; }
void Crash() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleptMs.push_back(t_sleptMs);
    g_ended.notify_all();
}
const DebugCrashHooks kHooks{&Sleep, &Crash};
}  // namespace asked

// Nor does such a run take which product it installs, nor an error or a
// crash (whose report would be root's) asked for on its command line: each
// is neither applied nor passed on, and the run names it without its
// value. The user's own run does all of them.
TEST_F(LaunchManagerTest, AnElevatedRunTakesNoProductErrorOrCrashFromItsCommandLine) {
    SetDebugCrashHooks(&asked::kHooks);
    const struct {
        std::string option;
        int32_t errorCode, agentErrorCode, crashDelay, productType;  // in the user's own run
    } asks[] = {
        {"--producttype=beta", 0, 0, 0, 1},
        {"--producttype=ptr", 0, 0, 0, 2},
        {"--error=41", 41, 0, 0, 0},
        {"--agenterror=2200", 1000, 2200, 0, 0},
        {"--crashdelay=7", 1, 0, 7, 0},
    };
    size_t crashThreads = 0;
    for (const auto& ask : asks) {
        for (const auto& run : kRunKinds) {
            SCOPED_TRACE(ask.option + ", " + run.name);
            auto target = boost::make_shared<FakeLocator>();
            target->applicationPath = dir.At("Cardhaven Setup.app");  // retail by its name
            auto options = boost::make_shared<LaunchManager>(target);
            const bool forAnother = run.forAnother;
            options->SetElevatedRunPolicy({[forAnother] { return forAnother; }});
            Strings arguments{"program", ask.option, "--session=s1"};
            if (run.elevatedOption) arguments.push_back("--elevated");
            options->Parse(run.packed ? Strings{"program", "--elevated " + ask.option + " --session=s1"} : arguments);

            const bool ignores = run.elevatedOption || run.forAnother;
            EXPECT_EQ(options->GetErrorCode(), ignores ? 0 : ask.errorCode);
            EXPECT_EQ(options->GetAgentErrorCode(), ignores ? 0 : ask.agentErrorCode);
            EXPECT_EQ(options->GetCrashDelay(), ignores ? 0 : ask.crashDelay);
            EXPECT_EQ(options->GetProductType(), ignores ? 0 : ask.productType);
            EXPECT_EQ(options->GetSession(), "s1");
            const std::string name = ask.option.substr(0, ask.option.find('='));
            EXPECT_EQ(options->GetIgnoredOptions(), ignores ? Strings{name} : Strings{});
            std::list<std::string> restart;
            options->BuildArgumentList(restart);
            const std::string all = ::testing::PrintToString(restart);
            EXPECT_EQ(all.find(name) == std::string::npos, ignores) << all;
            if (!ignores && ask.crashDelay > 0) ++crashThreads;
        }
    }
    // Only the user's own run started its crash thread; it has ended.
    std::unique_lock<std::mutex> lock(asked::g_mutex);
    ASSERT_TRUE(asked::g_ended.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return asked::g_sleptMs.size() >= crashThreads; }));
    EXPECT_EQ(asked::g_sleptMs, std::vector<uint32_t>(crashThreads, 7000u));
    lock.unlock();
    SetDebugCrashHooks(nullptr);
}

TEST_F(LaunchManagerTest, ProtectedFileOptionsReachTheElevatedRestart) {
    WriteOptionFile("agentdir=/ok\n", 0644);
    Parse({});
    manager->SetOption(OPTION_ELEVATED, "", true);
    EXPECT_EQ(Restart(), (Strings{"--agentdir=\"/ok\"", "--elevated"}));
}

TEST_F(LaunchManagerTest, ArgumentListQuotesValuesAndSkipsEmptyNames) {
    Parse({"--tomepath=/a b/Installer Tome 1.VLQ", "--forceupdate", "=orphan", "--Foo=\"x\""});
    EXPECT_EQ(Restart(), (Strings{"--Foo=\"x\"", "--forceupdate", "--tomepath=\"/a b/Installer Tome 1.VLQ\""}));

    // The quotes vanish again when the restarted program reads its arguments.
    auto target = boost::make_shared<FakeLocator>();
    LaunchManager restarted(target);
    Strings arguments{"program"};
    for (const std::string& argument : Restart()) arguments.push_back(argument);
    arguments.push_back("--spawned");
    restarted.Parse(arguments);
    EXPECT_EQ(Once(target->calls), Strings{"tomepath:/a b/Installer Tome 1.VLQ"});
}

// A restarted copy must read exactly the options this run held: what a
// restart cannot carry whole stays out rather than arriving as something
// else.
TEST_F(LaunchManagerTest, RestartLeavesOutWhatItCannotCarryWhole) {
    // A NUL cuts an argument short: "--agentdir\0x" would come back as the
    // known "--agentdir". No command line holds one, so only the file can.
    WriteOptionFile(std::string("agentdir\0x=/elsewhere\nforceupdate\nsession=a\0b\n", 46));
    // An elevated launch splits arguments at line feeds.
    Parse({"--Foo=a\n--agentdir=/evil", "--bar\n--x=1", "--tab=a\tb"});
    EXPECT_EQ(manager->GetOptions().count(std::string("--agentdir\0x", 13)), 0u);
    EXPECT_EQ(manager->GetOptions().count(std::string("--session")), 0u);
    EXPECT_TRUE(manager->IsForceUpdate());  // the file's other lines still count
    for (const bool elevated : {false, true}) {
        if (elevated) manager->SetOption(OPTION_ELEVATED, "", true);
        const Strings expected = elevated ? Strings{"--elevated", "--forceupdate", "--tab=\"a\tb\""}
                                          : Strings{"--forceupdate", "--tab=\"a\tb\""};
        EXPECT_EQ(Restart(), expected) << elevated;
    }
}

TEST_F(LaunchManagerTest, UnknownOptionsReachTheClientUnquoted) {
    Parse({"--Foo=\"bar baz\"", "--flag", "--session=1", "--AGENTDIR=/a", "plain"});
    EXPECT_EQ(Unknown(), (Strings{"--Foo=bar baz", "--flag", "plain"}));
}

// The agent builds the client's command line as text, so a line feed in an
// unknown option would slip further options in; such options stay out, as
// a session with a control character does.
TEST_F(LaunchManagerTest, UnknownOptionsWithControlCharactersNeverReachTheClient) {
    WriteOptionFile("filed=a\x1b[2Jb\n");
    Parse({"--Foo=ok", "--bar=a\n--game=other", "--tab=a\tb", "--del=\x7f!", "--x\ry=1", "--cut\x01",
           "--session=s\ns"});
    EXPECT_EQ(Unknown(), Strings{"--Foo=ok"});
    EXPECT_EQ(manager->GetSession(), "");
    // They stay among the options a restart passes on, one argument each.
    EXPECT_EQ(manager->GetOptions().count("--bar"), 1u);
}

// What a restart adds carries the restart's value, whatever was given
// before: an earlier entry may hold what the argument list must leave out.
TEST_F(LaunchManagerTest, SetOptionCarriesTheRestartsOwnValue) {
    Parse({"--session=given", "--TomePath=/mine", "--ProcessPath=a\nb"});
    manager->SetOption(OPTION_SESSION, "restart", true);
    manager->SetOption(OPTION_TOMEPATH, std::string("/restart"), true);
    manager->SetOption(OPTION_MFILURL, "http://m", false);
    manager->SetOption(OPTION_LATESTVERSION, "2300", true);
    manager->SetOption(OPTION_PROCESSPATH, static_cast<const char*>(nullptr), true);
    const LaunchManager::OptionMap expected{{"--latestversion", "2300"},
                                            {"--processpath", ""},
                                            {"--session", "restart"},
                                            {"--tomepath", "/restart"}};
    EXPECT_EQ(manager->GetOptions(), expected);

    manager->EraseOption(OPTION_TOMEPATH);
    manager->EraseOption(OPTION_SESSION);
    EXPECT_EQ(manager->GetOptions().count("--tomepath"), 0u);
    EXPECT_EQ(manager->GetOptions().count("--session"), 0u);
}

// A session the run refused stays out of the options, so a restart carries
// the session the run really has, or none.
TEST_F(LaunchManagerTest, RefusedSessionIsNotPassedOn) {
    for (const char* refused : {"--session=a\x01" "b", "--Session=a\tb", "--session=\"\""}) {
        SCOPED_TRACE(refused);
        auto options = boost::make_shared<LaunchManager>(locator);
        options->SetOptionFilePolicy({[] { return false; }, ::getuid()});
        options->Parse({"program", refused, "--forceupdate"});
        EXPECT_EQ(options->GetSession(), "");
        std::list<std::string> out;
        options->BuildArgumentList(out);
        EXPECT_EQ(Strings(out.begin(), out.end()), Strings{"--forceupdate"});
        options->SetOption(OPTION_SESSION, "4242", true);
        out.clear();
        options->BuildArgumentList(out);
        EXPECT_EQ(Strings(out.begin(), out.end()), (Strings{"--forceupdate", "--session=\"4242\""}));
    }
    // The option file may then give one.
    WriteOptionFile("session=fromfile\n");
    Parse({"--session=a\x01" "b"});
    EXPECT_EQ(manager->GetSession(), "fromfile");
}

// The restarted copy reads exactly what the restart meant: an unknown
// option that begins like a packed list never comes back as the packed
// list's options, whatever else the restart leaves out.
TEST_F(LaunchManagerTest, RestartArgumentsAreNeverReadAsAPackedList) {
    const struct {
        const char* name;
        Strings given;
        int32_t added;  // what the restart adds; OPTION_INVALID: nothing
        const char* addedValue;
        Strings reread;
    } cases[] = {
        {"setup restart", {"--elevated --agentdir=/evil", "--processpath=a\nb"}, OPTION_PROCESSPATH,
         "/apps/Cardhaven Setup.app", {"--processpath=/apps/Cardhaven Setup.app"}},
        {"plain restart", {"--elevated --x", "--processpath=a\nb"}, OPTION_PROCESSPATH, "/b/Setup.app",
         {"--processpath=/b/Setup.app"}},
        {"original restart", {"--elevated --x", "--spawned=a\nb"}, OPTION_SPAWNED, "", {"--spawned="}},
        {"nothing added", {"--elevated --x", "--y=a\nb"}, OPTION_INVALID, "", {}},
        {"elevated restart", {"--elevated --agentdir=/evil", "--y=a\nb"}, OPTION_ELEVATED, "", {"--elevated="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = boost::make_shared<LaunchManager>(boost::make_shared<FakeLocator>());
        options->SetOptionFilePolicy({[] { return false; }, ::getuid()});
        Strings arguments{"program"};
        arguments.insert(arguments.end(), c.given.begin(), c.given.end());
        options->Parse(arguments);
        if (c.added != OPTION_INVALID) options->SetOption(c.added, c.addedValue, true);
        std::list<std::string> out;
        options->BuildArgumentList(out);

        // The new copy, as the launch hands it the arguments (an elevated
        // one splits them at line feeds).
        const std::vector<std::string> split =
            Valdrex::Process::SplitArgumentLines(std::vector<std::string>(out.begin(), out.end()));
        auto target = boost::make_shared<FakeLocator>();
        LaunchManager restarted(target);
        restarted.SetOptionFilePolicy({[] { return false; }, ::getuid()});
        Strings argv{"program"};
        argv.insert(argv.end(), split.begin(), split.end());
        restarted.Parse(argv);
        Strings reread;
        for (const auto& [name, value] : restarted.GetOptions()) reread.push_back(name + "=" + value);
        EXPECT_EQ(reread, c.reread);
        EXPECT_EQ(restarted.IsElevated(), c.added == OPTION_ELEVATED);
        EXPECT_TRUE(target->calls.empty() || c.added == OPTION_PROCESSPATH) << target->calls.front();
    }
}

TEST_F(LaunchManagerTest, ApplyingTwiceGivesTheSameResult) {
    manager->ParseArguments(3, std::vector<const char*>{"program", "--agentdir=/a", "--unknown=1"}.data());
    manager->ApplyOptions();
    const Strings calls = locator->calls;
    const auto unknown = manager->GetUnknownOptions();
    manager->ApplyOptions();
    EXPECT_EQ(manager->GetUnknownOptions(), unknown);
    EXPECT_EQ(locator->calls, (Strings{"agentdir:/a!", "agentdir:/a!"}));
}

namespace crash {
std::promise<uint32_t>* g_slept = nullptr;
uint32_t g_sleptMs = 0;
void Sleep(uint32_t ms) { g_sleptMs = ms; }
void Crash() { g_slept->set_value(g_sleptMs); }
const DebugCrashHooks kHooks{&Sleep, &Crash};
}  // namespace crash

TEST_F(LaunchManagerTest, CrashDelayStartsTheDebugCrashThread) {
    std::promise<uint32_t> slept;
    crash::g_slept = &slept;
    SetDebugCrashHooks(&crash::kHooks);
    Parse({"--crashdelay=3"});
    EXPECT_EQ(manager->GetErrorCode(), 1);
    EXPECT_EQ(manager->GetCrashDelay(), 3);
    std::future<uint32_t> done = slept.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), 3000u);
    SetDebugCrashHooks(nullptr);
}

}  // namespace
}  // namespace Bootstrapper
