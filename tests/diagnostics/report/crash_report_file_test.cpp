#include "diagnostics/report/crash_report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "diagnostics/report/reporter_launch.h"
#include "tests/support/temp_dir.h"

using namespace Valdrex::Debug;

TEST(CrashReportFile, NamesFollowTheLocalTime) {
    struct Case {
        int64_t seconds;
        const char* stamp;
    };
    const Case cases[] = {
        {1394215509, "2014-03-07 18.05.09"},
        {0, "1970-01-01 00.00.00"},
        {951782400, "2000-02-29 00.00.00"},
        {4102444799, "2099-12-31 23.59.59"},
    };
    for (const Case& c : cases) {
        char stamp[20];
        FormatReportTimeStamp(c.seconds, stamp, sizeof stamp);
        EXPECT_STREQ(stamp, c.stamp) << c.seconds;
    }
    char name[1024];
    MakeReportFileName("/x/Errors/Crash.txt", "2014-03-07 18.05.09", name, sizeof name);
    EXPECT_STREQ(name, "/x/Errors/2014-03-07 18.05.09 Crash.txt");
}

TEST(CrashReportFile, TheTimeStampIsTheFirstCallsLocalTimeForTheWholeProcess) {
    // An offset of two hours stands for the zone: the stamp is the UTC time
    // moved by it, and a later call with another offset changes nothing.
    const int64_t offset = 2 * 3600;
    const int64_t before = static_cast<int64_t>(::time(nullptr)) + offset;
    const std::string first = GetReportTimeStamp(offset);
    const int64_t after = static_cast<int64_t>(::time(nullptr)) + offset;
    bool matched = false;
    for (int64_t t = before; t <= after && !matched; ++t) {
        char expected[20];
        FormatReportTimeStamp(t, expected, sizeof expected);
        matched = first == expected;
    }
    EXPECT_TRUE(matched) << first;
    ASSERT_EQ(first.size(), 19u);
    EXPECT_STREQ(GetReportTimeStamp(-5 * 3600), first.c_str());
}

TEST(CrashReportFile, BlocksAreFramedAndTheFileIsPrivate) {
    Testing::TempDir dir;
    {
        CrashReportFile file;
        EXPECT_FALSE(file.WriteText("closed"));
        ASSERT_TRUE(file.Open(dir.At("Errors").c_str(), "2014-03-07 18.05.09", static_cast<uid_t>(-1), 0));
        EXPECT_TRUE(file.WriteField("Vigilor.Summary", "a\nb"));
        EXPECT_TRUE(file.WriteText("raw\n"));
        EXPECT_TRUE(file.WriteField("Empty", ""));
    }
    const std::string path = dir.At("Errors/2014-03-07 18.05.09 Crash.txt");
    EXPECT_EQ(Testing::TempDir::Read(path),
              "<Vigilor.Summary:>\r\na\nb\r\n<:Vigilor.Summary>\r\n\r\nraw\n<Empty:>\r\n\r\n<:Empty>\r\n\r\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The same second again replaces the report.
    {
        CrashReportFile file;
        ASSERT_TRUE(file.Open(dir.At("Errors").c_str(), "2014-03-07 18.05.09", static_cast<uid_t>(-1), 0));
        EXPECT_TRUE(file.WriteText("second"));
    }
    EXPECT_EQ(Testing::TempDir::Read(path), "second");
}

TEST(CrashReportFile, NeverWritesThroughALink) {
    Testing::TempDir dir;
    dir.MakeDirectory("elsewhere");
    ASSERT_EQ(::symlink(dir.At("elsewhere").c_str(), dir.At("Errors").c_str()), 0);
    CrashReportFile file;
    EXPECT_FALSE(file.Open(dir.At("Errors").c_str(), "stamp", static_cast<uid_t>(-1), 0));

    dir.MakeDirectory("Real");
    const std::string target = dir.Write("target", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.At("Real/stamp Crash.txt").c_str()), 0);
    EXPECT_FALSE(file.Open(dir.At("Real").c_str(), "stamp", static_cast<uid_t>(-1), 0));
    EXPECT_EQ(Testing::TempDir::Read(target), "keep");
    EXPECT_FALSE(file.Open(dir.At("missing/Errors").c_str(), "stamp", static_cast<uid_t>(-1), 0));
}

TEST(ReporterLaunch, AnswersWhetherTheProgramRuns) {
    Testing::TempDir dir;
    const std::string script = dir.Write("not-executable", "#!/bin/sh\n", 0644);
    char* trueArgs[] = {const_cast<char*>("/bin/true"), nullptr};
    EXPECT_TRUE(LaunchProgramFromCrash("/bin/true", trueArgs, ReporterIdentity{}));
    char* missingArgs[] = {const_cast<char*>("missing"), nullptr};
    EXPECT_FALSE(LaunchProgramFromCrash(dir.At("missing").c_str(), missingArgs, ReporterIdentity{}));
    EXPECT_FALSE(LaunchProgramFromCrash(script.c_str(), missingArgs, ReporterIdentity{}));
    EXPECT_FALSE(LaunchProgramFromCrash("", missingArgs, ReporterIdentity{}));
}
