// The locator: locale sources, the installer tome and its lookup order, the
// setup archive (kept and closed once), explicit settings and kept values.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/locator/locator.h"
#include "tests/bootstrapper/support/scripted_archive_reader.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/temp_dir.h"

namespace {

using Bootstrapper::Locator;
using BootstrapperTesting::ScriptedArchive;
using BootstrapperTesting::ScriptedArchiveReader;

// Gives a test two places to look in: "Programs", which holds the application, and "Started", for
// a program that launched it. Archives are scripted by path in a reader that the fixture shares
// with its locators, so a test can still count open handles after a locator is gone.
class LocatorTest : public ::testing::Test {
protected:
    // Makes folders but no files, so a test starts with no locale file, tome or setup archive to
    // be found.
    LocatorTest() : reader_(std::make_shared<ScriptedArchiveReader>()) {
        dir_.MakeDirectory("Programs/Cardhaven Setup.app/Contents/MacOS");
        dir_.MakeDirectory("Started");
        dir_.MakeDirectory("Shared");
    }
    std::string App() const { return dir_.At("Programs/Cardhaven Setup.app"); }
    std::unique_ptr<Locator> Make() {
        Bootstrapper::LocatorEnvironment env;
        env.applicationPath = App();
        env.sharedDataFolder = dir_.At("Shared");
        env.archives = reader_;
        return std::make_unique<Locator>(env);
    }
    // An archive with nothing but a locale file. Tests use it as it is, add files to it or nest it
    // inside a tome.
    static ScriptedArchive WithLocale(const std::string& locale) {
        ScriptedArchive a;
        a.files["Launcher.db"] = locale;
        return a;
    }

    Testing::TempDir dir_;
    std::shared_ptr<ScriptedArchiveReader> reader_;
    BootstrapperTesting::ScopedPersonality personality_;
};

// A locale file beside the program decides even when its content is unusable: with five bytes in
// the file and "frFR" in the archive the result is the default "enUS", not "frFR". The archive
// gets its turn when there is no such file.
TEST_F(LocatorTest, LocaleSources) {
    // The explicit length 7 in the "first zero" case keeps the zero byte and the "xx" behind it;
    // built from the bare literal, the string would end at "esES" and test nothing.
    struct Case {
        const char* name;
        std::optional<std::string> fileBeside;     // Launcher.db beside the program
        std::optional<std::string> archiveBeside;  // Launcher.db in SetupOSX.vlq beside the program
        std::optional<std::string> inResources;    // Launcher.db in the bundle's Resources/SetupOSX.vlq
        const char* expected;
    } cases[] = {
        {"file of four bytes", "deDE", "frFR", {}, "deDE"},
        {"file of five bytes counts as none", "deDE\n", "frFR", {}, "enUS"},
        {"file that is no locale", "de;x", {}, {}, "enUS"},
        {"empty file", "", "frFR", {}, "enUS"},
        {"archive beside the program", {}, "frFR", {}, "frFR"},
        {"archive text to the first zero", {}, std::string("esES\0xx", 7), {}, "esES"},
        {"archive text that is no locale", {}, "../../etc", {}, "enUS"},
        {"archive in the resources", {}, {}, "itIT", "itIT"},
        {"nothing", {}, {}, {}, "enUS"},
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
        // Asks whether a value is set, not whether it has text: "" still writes an empty file,
        // which is a case of its own.
        if (c.fileBeside) dir.Write("P/Launcher.db", *c.fileBeside);
        // The reader outlives the single case, so what the previous case scripted has to go first.
        reader_->archives.clear();
        if (c.archiveBeside) reader_->archives[dir.At("P/SetupOSX.vlq")] = WithLocale(*c.archiveBeside);
        if (c.inResources) {
            reader_->archives[Bootstrapper::GetBundleResourcePath(app, "SetupOSX.vlq")] = WithLocale(*c.inResources);
        }
        Bootstrapper::LocatorEnvironment env{app, dir.MakeDirectory("S"), reader_};
        // Destroyed at the end of each round, which is what lets the count after the loop cover
        // all the cases.
        Locator locator(env);
        EXPECT_EQ(locator.GetLocale(), c.expected) << c.name;
    }
    EXPECT_EQ(reader_->OpenCount(), 0u);  // every kept archive closed with its locator
}

// Both folders hold a locale file, so "koKR" shows that the starting program's folder replaces the
// application's own.
TEST_F(LocatorTest, LocaleFileBesideTheStartingProgram) {
    dir_.Write("Programs/Launcher.db", "deDE");
    dir_.Write("Started/Launcher.db", "koKR");
    auto locator = Make();
    // No such program is created here: its name and folder are taken from the path text.
    locator->SetProcessPath(dir_.At("Started/Old Setup.app"));
    EXPECT_EQ(locator->GetLocale(), "koKR");
    EXPECT_EQ(locator->GetProcessName(), "Old Setup.app");
    EXPECT_EQ(locator->GetProcessDirectory(), dir_.At("Started"));
}

// Kind 1 stands for the VLQ tome, 2 for the VLQE tome and 0 for none. The extended tome wins here,
// while the search for a setup archive inside a tome, tested below, begins with the plain one.
TEST_F(LocatorTest, TomeLookupOrder) {
    struct Case {
        const char* name;
        bool vlq, vlqe;
        const char* given;  // --tomepath relative to the folder; null for none
        // For a given path the kind follows from the name in any letter case, so a missing file
        // still reports 2.
        int32_t kind;
        bool missing;
        const char* path;  // relative; "" for none
    } cases[] = {
        {"both: VLQE wins", true, true, nullptr, 2, false, "Installer Tome 1.VLQE"},
        {"only VLQ", true, false, nullptr, 1, false, "Installer Tome 1.VLQ"},
        {"none", false, false, nullptr, 0, true, ""},
        {"given and present", false, false, "Elsewhere/installer tome 1.vlqe", 2, false, "Elsewhere/installer tome 1.vlqe"},
        {"given but missing", true, true, "Gone/Installer Tome 1.VLQE", 2, true, "Gone/Installer Tome 1.VLQE"},
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
        if (c.vlq) dir.Write("P/Installer Tome 1.VLQ", "t");
        if (c.vlqe) dir.Write("P/Installer Tome 1.VLQE", "t");
        // Creates the file for the "Elsewhere" case and leaves the "Gone" one missing; rfind with
        // position 0 tests for a prefix.
        if (c.given && std::string(c.given).rfind("Elsewhere", 0) == 0) dir.Write(c.given, "t");
        Locator locator(Bootstrapper::LocatorEnvironment{app, dir.MakeDirectory("S"), reader_});
        // A given path ends the search. In the last case both tomes lie beside the program, yet
        // the missing one is reported.
        if (c.given) locator.SetInstallerTomePath(dir.At(c.given));
        EXPECT_EQ(locator.GetInstallerTomeKind(), c.kind) << c.name;
        EXPECT_EQ(locator.IsInstallerTomeMissing(), c.missing) << c.name;
        // A given path is relative to the temporary directory, a found one to "P". The empty path
        // must stay empty and not become the name of a folder.
        const std::string expected = *c.path ? (c.given ? dir.At(c.path) : dir.At(std::string("P/") + c.path)) : "";
        EXPECT_EQ(locator.GetInstallerTomePath(), expected) << c.name;
    }
}

TEST_F(LocatorTest, SetupArchiveInsideTheTomeIsKeptAndClosedOnce) {
    dir_.Write("Started/Installer Tome 1.VLQ", "plain tome");
    dir_.Write("Started/Installer Tome 1.VLQE", "extended tome");
    ScriptedArchive tome;
    // The two tomes carry different locales, so opening the wrong one would show up as "esES".
    tome.nested["SetupOSX.vlq"] = WithLocale("ptBR");
    // The entry that makes SetupArchiveContainsPlatform true; an archive with just a locale file
    // gives false, as the next test shows.
    tome.nested["SetupOSX.vlq"].files["Halcyra/Halcyra.app/Contents/Info.plist"] = "x";
    reader_->archives[dir_.At("Started/Installer Tome 1.VLQ")] = tome;
    ScriptedArchive extended;
    extended.nested["SetupOSX.vlq"] = WithLocale("esES");
    reader_->archives[dir_.At("Started/Installer Tome 1.VLQE")] = extended;
    {
        // Lives in an inner scope, so the counts after it show what its destructor released.
        auto locator = Make();
        locator->SetProcessPath(dir_.At("Started/Cardhaven Setup.app"));
        const auto first = locator->GetSetupArchive();
        ASSERT_NE(first, 0u);
        // A second request returns the kept handle. The locale and platform queries below use it
        // as well, which is why one nested open is counted in the end.
        EXPECT_EQ(locator->GetSetupArchive(), first);
        EXPECT_EQ(locator->GetLocale(), "ptBR");
        EXPECT_TRUE(locator->SetupArchiveContainsPlatform());
        EXPECT_EQ(reader_->nestedOpens, 1);
        EXPECT_EQ(reader_->OpenCount(), 1u);  // the tome itself is closed at once
        EXPECT_EQ(locator->GetSetupArchiveLocation(), "");  // no location is reported for it
        // As the last path opened, it also shows that the extended tome was not tried after the
        // plain one had succeeded.
        EXPECT_EQ(reader_->opened.back(), dir_.At("Started/Installer Tome 1.VLQ"));  // the plain tome first
    }
    EXPECT_EQ(reader_->OpenCount(), 0u);
    EXPECT_EQ(reader_->staleCloses, 0);
    EXPECT_TRUE(reader_->repairDisabled);
}

// Unlike an archive inside a tome, one that lies beside the program is a file of its own, so its
// location is reported.
TEST_F(LocatorTest, SetupArchiveBesideIsReopenedAfterANewProcessPath) {
    reader_->archives[dir_.At("Programs/SetupOSX.vlq")] = WithLocale("frFR");
    reader_->archives[dir_.At("Started/SetupOSX.vlq")] = WithLocale("deDE");
    auto locator = Make();
    EXPECT_NE(locator->GetSetupArchive(), 0u);
    EXPECT_EQ(locator->GetSetupArchiveLocation(), dir_.At("Programs/SetupOSX.vlq"));
    EXPECT_FALSE(locator->SetupArchiveContainsPlatform());
    locator->SetProcessPath(dir_.At("Started/Cardhaven Setup.app"));
    // A new process path closes the archive kept from the old folder at once, and the next query
    // opens the new one. If the old handle stayed, the locale below would still be "frFR".
    EXPECT_EQ(reader_->OpenCount(), 0u);
    EXPECT_EQ(locator->GetLocale(), "deDE");
    EXPECT_EQ(locator->GetSetupArchiveLocation(), dir_.At("Started/SetupOSX.vlq"));
    EXPECT_EQ(reader_->OpenCount(), 1u);
}

// The second argument of the setters tells an explicit value from a default. Paths that depend on
// a directory are worked out from its current value, so the agent paths move along with the
// platform directory.
TEST_F(LocatorTest, ExplicitDirectoriesStay) {
    auto locator = Make();
    EXPECT_EQ(locator->GetPlatformDirectory(), dir_.At("Shared/Halcyra"));
    EXPECT_EQ(locator->GetAgentAppPath(), dir_.At("Shared/Halcyra/Agent/Agent.app"));
    locator->SetSetupDirectory("/opt/setup", true);
    locator->SetPlatformDirectory("/opt/hcy", true);
    EXPECT_EQ(locator->GetSetupDirectory(), "/opt/setup");
    EXPECT_EQ(locator->GetAgentDirectory(), "/opt/hcy/Agent");
    EXPECT_EQ(locator->GetAgentArchivePath(), "/opt/hcy/Agent/SetupOSX.vlq");
    locator->SetPlatformDirectory("/default", false);  // a default never replaces an explicit value
    EXPECT_EQ(locator->GetPlatformDirectory(), "/opt/hcy");
    // The product gets a folder of its own below the setup directory, and its setup application
    // and archive lie in there.
    EXPECT_EQ(locator->GetProductDataDirectory(), "/opt/setup/cv_retail");
    EXPECT_EQ(locator->GetSetupAppPath(), "/opt/setup/cv_retail/Cardhaven Setup.app");
    EXPECT_EQ(locator->GetSetupArchivePath(), "/opt/setup/cv_retail/SetupOSX.vlq");
    // The order of the entries counts. The first follows the explicit platform directory, while
    // the second stays in the shared data folder, which no setter here has changed.
    const auto checks = locator->GetPermissionCheckPaths();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].path, "/opt/hcy");
    EXPECT_EQ(checks[0].depth, -1);
    EXPECT_EQ(checks[1].path, dir_.At("Shared/Valdrex"));
    EXPECT_EQ(checks[1].depth, 2);
    EXPECT_EQ(locator->GetProgramDirectory(), dir_.At("Programs"));  // no trailing separator
}

TEST(LocatorUid, FollowsTheLocale) {
    BootstrapperTesting::PersonalityFields fields;
    fields.productKey = "CV_Game";
    fields.localizedUid = true;
    BootstrapperTesting::ScopedPersonality personality(fields);
    Testing::TempDir dir;
    // Works without an archive reader; with no locale file either, the locale starts as "enUS".
    Locator locator(Bootstrapper::LocatorEnvironment{dir.MakeDirectory("P/X.app"), dir.MakeDirectory("S"), nullptr});
    // The key and the locale are both put in lower case and joined with an underscore: "CV_Game"
    // and "enUS" give "cv_game_enus".
    EXPECT_EQ(locator.GetUid(), "cv_game_enus");
    EXPECT_EQ(locator.GetPatchUrl(), "http://patch.test/patch?enUS");
    locator.SetLocale("deDE");
    EXPECT_EQ(locator.GetUid(), "cv_game_dede");
    EXPECT_EQ(locator.GetPatchUrl(), "http://patch.test/patch?deDE");
    locator.SetLocale("de-DE; rm");  // not a locale: ignored
    EXPECT_EQ(locator.GetLocale(), "deDE");
    // Until here the address was rebuilt with each new locale. The explicit one is left alone.
    locator.SetPatchUrl("http://127.0.0.1:1/patch", true);
    locator.SetLocale("frFR");
    EXPECT_EQ(locator.GetPatchUrl(), "http://127.0.0.1:1/patch");  // --patchurl outlives a locale change
}

// The version is read from Setup.db beside the tome, under either of two keys. Spaces around the
// "=" and the carriage return at the line end do not become part of the value.
TEST_F(LocatorTest, MajorInstallVersionFromSetupDb) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"name=x\nMajorInstallVer  =  3\nother=1\n", "3"},
        {"expansion=2\r\n", "2"},
        {"nothing here\n", ""},
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
        // One letter is enough as content: the tome has to exist here, not to be a real archive.
        dir.Write("P/Installer Tome 1.VLQ", "t");
        dir.Write("P/Setup.db", c.text);
        Locator locator(Bootstrapper::LocatorEnvironment{app, dir.MakeDirectory("S"), reader_});
        EXPECT_EQ(locator.GetMajorInstallVersion(), c.expected) << c.text;
    }
    // Without the text beside the tome: no version, and no empty file made.
    Testing::TempDir dir;
    const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
    dir.Write("P/Installer Tome 1.VLQ", "t");
    Locator locator(Bootstrapper::LocatorEnvironment{app, dir.MakeDirectory("S"), reader_});
    EXPECT_EQ(locator.GetMajorInstallVersion(), "");
    EXPECT_FALSE(Testing::TempDir::Exists(dir.At("P/Setup.db")));
}

// The same locator answers differently as folders appear, so the build has to be looked up anew on
// each call and not kept like the setup archive.
TEST_F(LocatorTest, NewestAgentBuild) {
    auto locator = Make();
    locator->SetAgentDirectory(dir_.At("Agents/Agent"), true);
    EXPECT_EQ(locator->GetNewestAgentBuild(-1), -1);  // no Agent.app
    dir_.MakeDirectory("Agents/Agent/Agent.app");
    // An Agent.app without a version counts as build 0, which keeps it apart from the -1 for no
    // agent.
    EXPECT_EQ(locator->GetNewestAgentBuild(-1), 0);
    // Versioned copies lie inside the agent directory, next to the plain Agent.app, and take
    // precedence over its 0.
    dir_.MakeDirectory("Agents/Agent/Agent.2301/Agent.app");
    dir_.MakeDirectory("Agents/Agent/Agent.beta.2400/Agent.app");
    // Mask 1 must not pick the newer beta: 2301 is the answer although 2400 exists.
    EXPECT_EQ(locator->GetNewestAgentBuild(1), 2301);
    EXPECT_EQ(locator->GetNewestAgentBuild(2), 2400);
}

}  // namespace

#include <boost/make_shared.hpp>

#include "bootstrapper/options/launch_manager.h"

namespace {

// Checks the path from command line to locator: Parse hands the options on, so the values can be
// read from the locator right after it.
TEST(LocatorOptions, LaunchOptionsReachTheLocator) {
    BootstrapperTesting::ScopedPersonality personality;
    Testing::TempDir dir;
    const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
    auto locator = boost::make_shared<Bootstrapper::Locator>(
        Bootstrapper::LocatorEnvironment{app, dir.MakeDirectory("S"), nullptr});
    auto options = boost::make_shared<Bootstrapper::LaunchManager>(locator);
    // The program's own path comes first, as in argv. The tome path contains spaces but is a
    // single element, so it needs no quotes.
    options->Parse({app, "--setupdir=/opt/setup", "--hcydir=/opt/hcy", "--locale=deDE", "--patchurl=http://127.0.0.1:9/patch",
                    "--processpath=" + dir.At("Q/Old Setup.app"), "--tomepath=/media/Installer Tome 1.VLQ"});
    EXPECT_EQ(locator->GetSetupDirectory(), "/opt/setup");
    // No option names the agent directory; it follows from --hcydir.
    EXPECT_EQ(locator->GetAgentDirectory(), "/opt/hcy/Agent");
    EXPECT_EQ(locator->GetLocale(), "deDE");
    // Stays as given although the same command line also sets a locale.
    EXPECT_EQ(locator->GetPatchUrl(), "http://127.0.0.1:9/patch");
    EXPECT_EQ(locator->GetProcessDirectory(), dir.At("Q"));
    EXPECT_EQ(locator->GetInstallerTomePath(), "/media/Installer Tome 1.VLQ");
    // The test makes no file at that path, so the kind has to come from the name.
    EXPECT_EQ(locator->GetInstallerTomeKind(), Bootstrapper::TOME_VLQ);
}

}  // namespace
