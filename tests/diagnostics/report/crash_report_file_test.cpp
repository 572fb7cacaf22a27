#include "diagnostics/report/crash_report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/folders.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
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
    // The bounds come from the clock the stamp reads: time() may lag it by
    // a tick, across a second's change. The stamp is made anew, so that
    // this call is the first however often the test runs and whatever ran
    // before it in the process.
    ResetReportTimeStampForTests();
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<int64_t>(t.tv_sec);
    };
    const int64_t offset = 2 * 3600;
    const int64_t before = now() + offset;
    const std::string first = GetReportTimeStamp(offset);
    const int64_t after = now() + offset;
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

// Reports of a test go to its own folders: beside a "bundle" in `dir`, or
// to the cache of the test's folder root, never to the real home.
class ReportPlaces {
public:
    explicit ReportPlaces(const Testing::TempDir& dir, const std::string& holder) {
        Platform::SetFolderRootForTests(dir.At("root"));
        places = ChooseReportFolders(holder);
        cacheErrors = dir.At("root/home/.cache/Halcyra/Errors");
    }
    ~ReportPlaces() {
        if (places.preferred.baseFd >= 0) ::close(places.preferred.baseFd);
        if (places.fallback.baseFd >= 0) ::close(places.fallback.baseFd);
        Platform::SetFolderRootForTests("");
    }
    ReportPlaces(const ReportPlaces&) = delete;
    ReportPlaces& operator=(const ReportPlaces&) = delete;

    ReportFolders places;
    std::string cacheErrors;
};

TEST(CrashReportFile, BlocksAreFramedAndTheFileIsPrivate) {
    Testing::TempDir dir;
    ReportPlaces where(dir, dir.path());
    {
        CrashReportFile file;
        EXPECT_FALSE(file.WriteText("closed"));
        ASSERT_TRUE(file.Open(where.places, "2014-03-07 18.05.09"));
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

    // The same second again keeps the first report and numbers the second.
    {
        CrashReportFile file;
        ASSERT_TRUE(file.Open(where.places, "2014-03-07 18.05.09"));
        EXPECT_STREQ(file.Path(), dir.At("Errors/2014-03-07 18.05.09 Crash 2.txt").c_str());
        EXPECT_TRUE(file.WriteText("second"));
    }
    EXPECT_EQ(Testing::TempDir::Read(dir.At("Errors/2014-03-07 18.05.09 Crash 2.txt")), "second");
    EXPECT_NE(Testing::TempDir::Read(path), "second");
}

TEST(CrashReportFile, NeverWritesThroughALink) {
    Testing::TempDir dir;
    dir.MakeDirectory("elsewhere");
    ASSERT_EQ(::symlink(dir.At("elsewhere").c_str(), dir.At("Errors").c_str()), 0);
    {
        // A linked "Errors" is refused: the report goes to the cache.
        ReportPlaces where(dir, dir.path());
        CrashReportFile file;
        ASSERT_TRUE(file.Open(where.places, "stamp"));
        EXPECT_STREQ(file.Path(), (where.cacheErrors + "/stamp Crash.txt").c_str());
        EXPECT_FALSE(Testing::TempDir::Exists(dir.At("elsewhere/stamp Crash.txt")));
    }
    {
        // A link at the report's name is never followed.
        dir.MakeDirectory("Real/Errors");
        const std::string target = dir.Write("target", "keep");
        ASSERT_EQ(::symlink(target.c_str(), dir.At("Real/Errors/stamp Crash.txt").c_str()), 0);
        ReportPlaces where(dir, dir.At("Real"));
        CrashReportFile file;
        ASSERT_TRUE(file.Open(where.places, "stamp"));
        EXPECT_STREQ(file.Path(), dir.At("Real/Errors/stamp Crash 2.txt").c_str());
        EXPECT_EQ(Testing::TempDir::Read(target), "keep");
    }
    {
        // No folder beside the program: the cache.
        ReportPlaces where(dir, dir.At("missing"));
        EXPECT_FALSE(where.places.preferred.Valid());
        CrashReportFile file;
        ASSERT_TRUE(file.Open(where.places, "other"));
        EXPECT_STREQ(file.Path(), (where.cacheErrors + "/other Crash.txt").c_str());
    }
}

// What another local user can leave where a root run writes its reports:
// the program lies in a world-writable sticky folder, as /tmp is.
TEST(CrashReportFile, NothingAnotherUserPlantedIsWrittenOrWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char* name;
        bool ourErrors;        // "Errors" made by this run (root's, sticky like /tmp)
        const char* planted;   // what the second user leaves at the report's name
        const char* expected;  // where the report lands: "beside" or "cache"
        const char* file;      // the report's name there
    };
    const Case cases[] = {
        {"a 0666 file in our folder", true, "file", "beside", "s Crash 2.txt"},
        {"a FIFO in our folder", true, "fifo", "beside", "s Crash 2.txt"},
        {"a link in our folder", true, "link", "beside", "s Crash 2.txt"},
        {"their own Errors folder with a 0666 file", false, "file", "cache", "s Crash.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir dir;
        const std::string errors = Testing::MakeSharedErrorsFolder(dir.path(), c.ourErrors);
        ASSERT_FALSE(errors.empty());
        const std::string shared = dir.At("shared");
        const std::string victim = dir.Write("victim", "root's own");
        const std::string name = errors + "/s Crash.txt";
        const std::string kind = c.planted;
        const bool ourErrors = c.ourErrors;
        const auto planted =
            Testing::RunAsSecondUser([&] { return Testing::PlantInErrors(errors, ourErrors, kind, name, victim); });
        ASSERT_EQ(planted, Testing::ChildResult::Passed);

        ReportPlaces where(dir, shared);
        {
            CrashReportFile file;
            ASSERT_TRUE(file.Open(where.places, "s"));
            const std::string folder = std::string(c.expected) == "cache" ? where.cacheErrors : errors;
            EXPECT_STREQ(file.Path(), (folder + "/" + c.file).c_str());
            EXPECT_TRUE(file.WriteText("threads and registers"));
        }
        const std::string folder = std::string(c.expected) == "cache" ? where.cacheErrors : errors;
        const std::string report = folder + "/" + c.file;
        EXPECT_EQ(Testing::TempDir::Read(report), "threads and registers");
        struct stat st;
        ASSERT_EQ(::lstat(report.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        // What they planted is as they left it.
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, Testing::kNobodyUid);
        if (kind == "file") {
            EXPECT_EQ(st.st_size, 0);
        }
        EXPECT_EQ(Testing::TempDir::Read(victim), "root's own");
    }
}
