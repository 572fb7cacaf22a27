// The locator's archive reader on real archives written with the archive
// writer: a setup archive beside the program and one stored inside a tome.
#include "bootstrapper/locator/vlq_setup_archive_reader.h"

#include <gtest/gtest.h>

#include <memory>

#include "archive/handle/archive_manager.h"
#include "bootstrapper/locator/locator.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/recording_layer.h"
#include "tests/support/temp_dir.h"

namespace {

using Bootstrapper::ArchiveHandle;
using Bootstrapper::VlqSetupArchiveReader;

const UpdateTest::PackageFiles kSetupArchive = {
    {"Launcher.db", "frFR"},
    {"Halcyra\\Setup\\data.bin", "x"},
};

TEST(VlqSetupArchiveReader, ReadsFilesAndFindsThePlatformFolder) {
    Testing::TempDir dir;
    UpdateTest::WritePackage(dir.At("SetupOSX.vlq"), kSetupArchive, false);
    VlqSetupArchiveReader reader;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(reader.OpenArchive(dir.At("SetupOSX.vlq"), &archive));
    std::string text;
    EXPECT_TRUE(reader.LoadFile(archive, "Launcher.db", 1024, &text));
    EXPECT_EQ(text, "frFR");
    EXPECT_FALSE(reader.LoadFile(archive, "Launcher.db", 3, &text)) << "larger than allowed";
    EXPECT_FALSE(reader.LoadFile(archive, "Missing.db", 1024, &text));
    EXPECT_TRUE(reader.HasEntriesBelow(archive, "Halcyra"));
    EXPECT_FALSE(reader.HasEntriesBelow(archive, "Other"));
    reader.CloseArchive(archive);

    ArchiveHandle none = 7;
    EXPECT_FALSE(reader.OpenArchive(dir.At("absent.vlq"), &none));
    EXPECT_EQ(none, 0u);
}

TEST(VlqSetupArchiveReader, AFileOverTheBoundIsRefusedBeforeItIsRead) {
    namespace F = Valdrex::File;
    Testing::TempDir dir;
    const std::string big(2 * Bootstrapper::kMaxLocatorFileBytes, 'x');
    UpdateTest::WritePackage(dir.At("SetupOSX.vlq"), {{"Launcher.db", big}, {"Small.db", "enUS"}}, false);
    VlqSetupArchiveReader reader;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(reader.OpenArchive(dir.At("SetupOSX.vlq"), &archive));

    // Counts the bytes read from disk while the entries are loaded.
    uint64_t bytesRead = 0;
    F::Testing::RecordingLayer counter("counter");
    counter.SetScript(F::FILEOP_READ, [&bytesRead](F::Layer** self, F::OperationBlock* block) {
        bytesRead += block->count;
        return F::DispatchNext(self, block);
    });
    F::PushLayer(F::GetStackTop(), counter.Table());
    std::string text = "kept";
    EXPECT_FALSE(reader.LoadFile(archive, "Launcher.db", Bootstrapper::kMaxLocatorFileBytes, &text));
    EXPECT_EQ(text, "kept");
    EXPECT_LT(bytesRead, Bootstrapper::kMaxLocatorFileBytes / 4) << "the entry was read";
    EXPECT_TRUE(reader.LoadFile(archive, "Small.db", Bootstrapper::kMaxLocatorFileBytes, &text));
    EXPECT_EQ(text, "enUS");
    EXPECT_TRUE(reader.LoadFile(archive, "Launcher.db", big.size(), &text));
    EXPECT_EQ(text, big);
    F::PopLayer(F::GetStackTop(), counter.Table());
    F::Testing::RecordingLayer::ClearLog();
    reader.CloseArchive(archive);
}

TEST(VlqSetupArchiveReader, TheSetupArchiveInsideTheTomeOutlivesTheTome) {
    Testing::TempDir dir;
    const std::string inner = UpdateTest::WritePackage(dir.At("inner.vlq"), kSetupArchive, false);
    UpdateTest::WritePackage(dir.At("Installer Tome 1.VLQ"), {{"SetupOSX.vlq", inner}, {"other.txt", "o"}}, false);
    VlqSetupArchiveReader reader;
    ArchiveHandle tome = 0;
    ArchiveHandle setup = 0;
    ASSERT_TRUE(reader.OpenArchive(dir.At("Installer Tome 1.VLQ"), &tome));
    ASSERT_TRUE(reader.OpenNestedArchive(tome, "SetupOSX.vlq", &setup));
    EXPECT_FALSE(reader.OpenNestedArchive(tome, "other.txt", &setup)) << "no archive";
    ASSERT_TRUE(reader.OpenNestedArchive(tome, "SetupOSX.vlq", &setup));
    reader.CloseArchive(tome);
    std::string text;
    EXPECT_TRUE(reader.LoadFile(setup, "Launcher.db", 1024, &text));
    EXPECT_EQ(text, "frFR");
    reader.CloseArchive(setup);
}

TEST(VlqSetupArchiveReader, TheLocatorReadsTheLocaleThroughIt) {
    BootstrapperTesting::ScopedPersonality personality;
    Testing::TempDir dir;
    const std::string app = dir.MakeDirectory("P/Cardhaven Setup.app");
    UpdateTest::WritePackage(dir.At("P/SetupOSX.vlq"), kSetupArchive, false);
    Bootstrapper::Locator locator(
        Bootstrapper::LocatorEnvironment{app, dir.MakeDirectory("S"), std::make_shared<VlqSetupArchiveReader>()});
    EXPECT_EQ(locator.GetLocale(), "frFR");
    EXPECT_TRUE(locator.SetupArchiveContainsPlatform());
}

}  // namespace
