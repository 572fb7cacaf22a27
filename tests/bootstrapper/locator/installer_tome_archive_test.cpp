// The setup archive inside the installer tome, on real archives written
// with the archive writer: which tome is read, the fall-back to the other
// name, tomes that hold no setup archive, and the tome file let go of
// whatever the outcome.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/locator/vlq_setup_archive_reader.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/temp_dir.h"

namespace {

using Bootstrapper::ArchiveHandle;
using Bootstrapper::VlqSetupArchiveReader;

// Descriptors of this process open on `path`.
int OpenDescriptorsOn(const std::string& path) {
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (const dirent* entry = ::readdir(fds)) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) ++count;
    }
    ::closedir(fds);
    return count;
}

// A tome holding a setup archive whose "Launcher.db" is `locale`.
void WriteTome(Testing::TempDir& dir, const std::string& name, const std::string& locale) {
    const std::string inner = UpdateTest::WritePackage(
        dir.At("inner.vlq"), {{"Launcher.db", locale}, {"Halcyra\\Halcyra.app\\Contents\\Info.plist", "<plist/>"}},
        false);
    UpdateTest::WritePackage(dir.At("P/" + name), {{"SetupOSX.vlq", inner}, {"readme.txt", "r"}}, false);
}

TEST(InstallerTomeArchive, ThePlainTomeFirstThenTheExtendedOne) {
    BootstrapperTesting::ScopedPersonality personality;
    enum Tome { NONE, SETUP, NO_SETUP, NOT_ARCHIVE };
    struct Case {
        const char* name;
        Tome plain;     // "Installer Tome 1.VLQ"
        Tome extended;  // "Installer Tome 1.VLQE"
        const char* locale;  // of the setup archive opened; null: none
    } cases[] = {
        {"both tomes: the plain one", SETUP, SETUP, "frFR"},
        {"only the extended tome", NONE, SETUP, "deDE"},
        {"plain tome without a setup archive", NO_SETUP, SETUP, "deDE"},
        {"plain tome that is no archive", NOT_ARCHIVE, SETUP, "deDE"},
        {"no setup archive in either", NO_SETUP, NOT_ARCHIVE, nullptr},
        {"no tome", NONE, NONE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir dir;
        dir.MakeDirectory("P");
        struct Written {
            Tome kind;
            std::string name;
            const char* locale;
        };
        const Written tomes[] = {{c.plain, "Installer Tome 1.VLQ", "frFR"},
                                 {c.extended, "Installer Tome 1.VLQE", "deDE"}};
        for (const Written& t : tomes) {
            if (t.kind == SETUP) WriteTome(dir, t.name, t.locale);
            if (t.kind == NO_SETUP) UpdateTest::WritePackage(dir.At("P/" + t.name), {{"readme.txt", "r"}}, false);
            if (t.kind == NOT_ARCHIVE) dir.Write("P/" + t.name, std::string(4096, 'x'));
        }
        VlqSetupArchiveReader reader;
        const ArchiveHandle setup = Bootstrapper::OpenSetupVLQFromInstallerTome(reader, dir.At("P"));
        if (c.locale == nullptr) {
            EXPECT_EQ(setup, 0u);
        } else {
            ASSERT_NE(setup, 0u);
            std::string text;
            EXPECT_TRUE(reader.LoadFile(setup, "Launcher.db", 1024, &text));
            EXPECT_EQ(text, c.locale);
            reader.CloseArchive(setup);
        }
        // Neither tome is held once the setup archive is closed.
        for (const Written& t : tomes) EXPECT_EQ(OpenDescriptorsOn(dir.At("P/" + t.name)), 0) << t.name;
    }
}

// A setup started by another program from the disc: its locale comes from
// the setup archive inside the tome beside that program.
TEST(InstallerTomeArchive, TheLocatorReadsTheLocaleFromTheTomeBesideTheStartingProgram) {
    BootstrapperTesting::ScopedPersonality personality;
    Testing::TempDir dir;
    dir.MakeDirectory("P");
    WriteTome(dir, "Installer Tome 1.VLQ", "ptBR");
    {
        Bootstrapper::Locator locator(Bootstrapper::LocatorEnvironment{
            dir.MakeDirectory("App/Cardhaven Setup.app"), dir.MakeDirectory("S"),
            std::make_shared<VlqSetupArchiveReader>()});
        locator.SetProcessPath(dir.At("P/Cardhaven Setup.app"));
        EXPECT_EQ(locator.GetLocale(), "ptBR");
        EXPECT_TRUE(locator.SetupArchiveContainsPlatform());
        EXPECT_EQ(locator.GetSetupArchiveLocation(), "");
        // Read in place: the kept setup archive holds the tome file open.
        EXPECT_GT(OpenDescriptorsOn(dir.At("P/Installer Tome 1.VLQ")), 0);
    }
    EXPECT_EQ(OpenDescriptorsOn(dir.At("P/Installer Tome 1.VLQ")), 0) << "the locator closes what it kept";
}

}  // namespace
