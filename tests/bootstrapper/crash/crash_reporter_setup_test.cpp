#include "bootstrapper/crash/crash_reporter_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diagnostics/crash/crash_handler.h"
#include "diagnostics/report/crash_reporter.h"
#include "platform/bundle.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

namespace {

// Registration installs the crash handler, which a test process should not
// keep: each case registers in a forked child and writes what it found.
class RegisterCrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        dir.MakeDirectory("Games/Cardhaven Setup.app/Contents/MacOS");
        dir.Write("Games/Cardhaven Setup.app/Contents/Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.valdrex.cardhaven.setup</string>"
                  "<key>ValdrexFileVersion</key><string>1.10.2.2254</string></dict></plist>");
        program = dir.At("Games/Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup");
    }

    std::string MakeReporter(const std::string& folder) {
        Standins::BundleSpec spec;
        spec.name = "Valdrex Error";
        dir.MakeDirectory(folder);
        return Standins::MakeBundle(dir.At(folder), spec).path;
    }

    // Registers in a child; "<found>\n<reporter path>\n<installed>" or empty.
    // `forRoot`: a run as root that acts for nobody else.
    std::string RegisterInChild(const std::string& folder, bool forRoot = false) {
        const std::string out = dir.At("result.txt");
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Root starts the reporter only for an invoking user.
            if (::geteuid() == 0 && !forRoot) ::setenv("PKEXEC_UID", "65534", 1);
            Platform::OverrideExecutablePath(program);
            const bool found = Bootstrapper::RegisterCrashReporter(folder, "ignored");
            std::ofstream(out) << found << "\n"
                               << Valdrex::Debug::CrashReporter::Instance().GetReporterPath() << "\n"
                               << Valdrex::Debug::IsCrashHandlerInstalled();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Testing::TempDir::Read(out);
    }

    Testing::TempDir dir;
    std::string program;
};

TEST_F(RegisterCrashReporterTest, TheFirstTrustedPlaceWins) {
    const std::string inBundle = MakeReporter("Games/Cardhaven Setup.app/Contents/MacOS");
    const std::string beside = MakeReporter("Games");
    const std::string agent = MakeReporter("Agent");
    EXPECT_EQ(RegisterInChild(dir.At("Agent") + "/"), "1\n" + inBundle + "\n1");

    // One that others may change is passed over for the next place.
    ASSERT_EQ(::chmod(inBundle.c_str(), 0777), 0);
    EXPECT_EQ(RegisterInChild(dir.At("Agent")), "1\n" + beside + "\n1");
    ASSERT_EQ(::chmod((beside + "/Contents/MacOS").c_str(), 0777), 0);
    EXPECT_EQ(RegisterInChild(dir.At("Agent") + "//"), "1\n" + agent + "\n1");
}

// A run as root for root never starts the reporter, but one that root
// alone controls gives it the crash handler; one that another user could
// change does not.
TEST_F(RegisterCrashReporterTest, ARunAsRootHasTheCrashHandlerOfAReporterOnlyRootControls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string inBundle = MakeReporter("Games/Cardhaven Setup.app/Contents/MacOS");
    EXPECT_EQ(RegisterInChild(dir.At("Agent"), true), "1\n" + inBundle + "\n1");
    ASSERT_EQ(::chown((inBundle + "/Contents/MacOS/Valdrex Error").c_str(), 65534, 65534), 0);
    EXPECT_EQ(RegisterInChild(dir.At("Agent"), true), "0\n\n0");
}

// The reporter starts as the user the run acts for: one that a group the
// user is not in may change (root's group here) is passed over too.
TEST_F(RegisterCrashReporterTest, AReporterAnotherGroupMayChangeIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act for another user";
    const std::string inBundle = MakeReporter("Games/Cardhaven Setup.app/Contents/MacOS");
    const std::string beside = MakeReporter("Games");
    ASSERT_EQ(::chmod((inBundle + "/Contents/MacOS/Valdrex Error").c_str(), 0775), 0);
    EXPECT_EQ(RegisterInChild(dir.At("Agent")), "1\n" + beside + "\n1");
}

TEST_F(RegisterCrashReporterTest, WithoutAReporterNothingIsInstalled) {
    dir.MakeDirectory("Agent");
    EXPECT_EQ(RegisterInChild(dir.At("Agent")), "0\n\n0");
}

TEST(FillCrashReportInfo, SetsTheBootstrapperFields) {
    Testing::TempDir dir;
    dir.MakeDirectory("Cardhaven Setup.app/Contents/MacOS");
    dir.Write("Cardhaven Setup.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>ValdrexFileVersion</key><string>1.10.2.2254</string></dict></plist>");
    Platform::OverrideExecutablePath(dir.At("Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup"));
    Valdrex::Debug::CrashReportInfo info;
    info.language = "kept";
    Bootstrapper::FillCrashReportInfo(&info);
    Platform::OverrideExecutablePath("");
    EXPECT_EQ(info.projectId, 127);
    EXPECT_EQ(info.application, "Cardhaven Setup");
    EXPECT_EQ(info.buildNumber, "Bootstrapper 1.10.2.2254");
    EXPECT_EQ(info.module, "Bootstrapper");
    EXPECT_EQ(info.priority, -1);
    EXPECT_EQ(info.platform, 2);
    EXPECT_EQ(info.language, "kept");
    EXPECT_EQ(Bootstrapper::GetBootstrapperProjectId(), 19150011);
}

TEST(FillCrashReportInfo, AnUnreadableBundleVersionGivesTheNullVersionsText) {
    Testing::TempDir dir;
    dir.MakeDirectory("Cardhaven Setup.app/Contents/MacOS");
    dir.Write("Cardhaven Setup.app/Contents/Info.plist", "not a property list");
    Platform::OverrideExecutablePath(dir.At("Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup"));
    Valdrex::Debug::CrashReportInfo info;
    Bootstrapper::FillCrashReportInfo(&info);
    Platform::OverrideExecutablePath("");
    EXPECT_EQ(info.application, "Cardhaven Setup");
    EXPECT_EQ(info.buildNumber, "Bootstrapper -1.-1.-1.-1");
}

TEST(FillCrashReportInfo, EachCallReadsTheBundleAsItIsThen) {
    // One process, several bundles in turn: no call keeps what an earlier
    // one read.
    struct Case {
        const char* bundle;
        const char* plist;
        const char* buildNumber;
    };
    const Case cases[] = {
        {"Cardhaven Setup", "<key>ValdrexFileVersion</key><string>1.10.2.2254</string>", "Bootstrapper 1.10.2.2254"},
        {"Other Setup", "", "Bootstrapper -1.-1.-1.-1"},
        {"Cardhaven Setup", "<key>ValdrexFileVersion</key><string>2.0.0.3000</string>", "Bootstrapper 2.0.0.3000"},
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        const std::string bundle = std::string(c.bundle) + ".app";
        dir.MakeDirectory(bundle + "/Contents/MacOS");
        dir.Write(bundle + "/Contents/Info.plist",
                  std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") + c.plist + "</dict></plist>");
        Platform::OverrideExecutablePath(dir.At(bundle + "/Contents/MacOS/" + c.bundle));
        Valdrex::Debug::CrashReportInfo info;
        Bootstrapper::FillCrashReportInfo(&info);
        Platform::OverrideExecutablePath("");
        EXPECT_EQ(info.application, c.bundle) << c.buildNumber;
        EXPECT_EQ(info.buildNumber, c.buildNumber) << c.bundle;
    }
}

}  // namespace
