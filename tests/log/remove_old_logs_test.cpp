// The clean-up of old and surplus log files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "log/log_files.h"
#include "log/sink_registry.h"
#include "log/utc_clock.h"
#include "log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each file time below is set relative to this instant, which FixedClock also reports, so file
// ages do not depend on when the tests run.
constexpr int64_t kNow = 1700000000;  // seconds since 1970
constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kFortnight = 14 * kDay;
const std::string kPrefix = "Removing old/extra log file: ";

int64_t FixedClock() {
    return kNow * 1000000;
}

// Must return void, because a failed ASSERT_EQ leaves with a plain return. That ends only this
// helper; the calling test is marked as failed but runs on.
void MakeFile(const fs::path& path, int64_t mtime) {
    // The unnamed stream is closed at the end of this statement, so its write cannot change the
    // modification time set below.
    std::ofstream(path) << "x\n";
    const struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Links and folders are listed by their own names as well. directory_iterator gives no fixed
// order, so a set makes the comparisons independent of it.
std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
    return names;
}

// Deletes a file itself when the clean-up announces it, so that the
// clean-up's own removal of that file fails.
class VanishingSink : public logtest::CaptureSink {
public:
    VanishingSink(std::shared_ptr<logtest::Captured> out, fs::path victim)
        : CaptureSink(std::move(out)), victim_(std::move(victim)) {}
    void Log(const hcy::log::Entry& entry) override {
        // Runs before Write, so the entry is still recorded. With the default empty victim the
        // comparison is with the bare prefix, which no announcement of a named file equals.
        if (entry.message == kPrefix + victim_.filename().string()) fs::remove(victim_);
        Write(entry);
    }

private:
    fs::path victim_;
};

class RemoveOldLogs : public ::testing::Test {
protected:
    void SetUp() override {
        hcy::log::ResetForTesting();
        hcy::log::SetUtcClockForTesting(&FixedClock);
    }
    void TearDown() override {
        hcy::log::ResetForTesting();
        hcy::log::SetUtcClockForTesting(nullptr);
    }
    std::shared_ptr<logtest::Captured> Capture(const fs::path& victim = {}) {
        auto captured = std::make_shared<logtest::Captured>();
        hcy::log::Registry().AddSink(new VanishingSink(captured, victim));
        return captured;
    }
    void Run() { hcy::log::RemoveOldLogFiles(dir_.path(), {"halcyra-setup", "halcyra-launcher"}); }

    Testing::TempDir dir_;
    Testing::TempDir outside_;
};

TEST_F(RemoveOldLogs, SixteenYoungFilesKeepTheNewestFifteen) {
    struct Case {
        const char* name;
        bool equalTimes;
        const char* removed;
    };
    const Case cases[] = {
        {"distinct times", false, "halcyra-setup-09.log"},  // the oldest
        {"equal times", true, "halcyra-setup-00.log"},      // the first by name
    };
    for (const Case& c : cases) {
        // The fixed clock must survive this reset: by the real time, all sixteen files would be
        // over a fortnight old and go.
        hcy::log::ResetForTesting();
        auto captured = Capture();
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        std::set<std::string> expected;
        for (int i = 0; i < 16; ++i) {
            char name[32];
            // Two digits make the order by name the order by number, so file 00 comes first when
            // the times are equal.
            std::snprintf(name, sizeof(name), "halcyra-setup-%02d.log", i);
            // Without equal times, file 09 is the oldest.
            const int64_t age = c.equalTimes ? kDay : (i == 9 ? 3 * kDay : kDay - i);
            // No age is above three days, so only the limit of fifteen can remove a file. With
            // distinct times file 00 is 86400 seconds old, file 15 is 86385 and file 09 is 259200.
            MakeFile(dir_.At(name), kNow - age);
            expected.insert(name);
        }
        expected.erase(c.removed);
        Run();
        EXPECT_EQ(Names(dir_.path()), expected) << c.name;
        // Without this count the loop below would also pass with no entries.
        EXPECT_EQ(captured->Lines().size(), 1u) << c.name;
        for (const hcy::log::Entry& e : captured->entries) {
            EXPECT_EQ(e.message, kPrefix + c.removed) << c.name;
            EXPECT_EQ(e.level, hcy::log::LEVEL_DEBUG);
            EXPECT_EQ(e.source, "Main");
        }
    }
}

TEST_F(RemoveOldLogs, FullFixture) {
    const fs::path d = dir_.path();
    // 16 young setup logs, one of them the oldest of its group.
    for (int i = 0; i < 16; ++i) {
        // Number 100 is 50 seconds older than the rest, which share one time, so it alone is the
        // surplus.
        MakeFile(d / ("halcyra-setup-young" + std::to_string(100 + i) + ".log"), kNow - kDay - (i == 0 ? 50 : 0));
    }
    MakeFile(d / "HALCYRA-SETUP.LOG", kNow - kFortnight - 1);       // old, in capitals
    MakeFile(d / "halcyra-launcher-edge.log", kNow - kFortnight);   // exactly 14 days: kept
    MakeFile(d / "halcyra-launcher-old.log", kNow - 30 * kDay);     // old
    MakeFile(d / "halcyra-launcher-gone.log", kNow - 20 * kDay);    // vanishes before removal
    MakeFile(d / "halcyra-setup.txt", kNow - 30 * kDay);            // not a log file
    MakeFile(d / "other.log", kNow - 30 * kDay);                    // another name
    MakeFile(d / "xhalcyra-setup.log", kNow - 30 * kDay);           // does not begin with it
    // Its time is that of the test run, newer than the logs here. If it counted towards the group,
    // a second young log would have to go.
    fs::create_directory(d / "halcyra-setup-folder.log");           // not a regular file
    MakeFile(outside_.At("target.log"), kNow - 30 * kDay);
    fs::create_symlink(outside_.At("target.log"), d / "halcyra-setup-link.log");
    // Ages the link itself, as its target was aged, so it is kept for being a link and not for
    // being young.
    const struct timespec old[2] = {{kNow - 30 * kDay, 0}, {kNow - 30 * kDay, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "halcyra-setup-link.log").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    auto captured = Capture(d / "halcyra-launcher-gone.log");
    Run();

    std::set<std::string> expected = {"halcyra-launcher-edge.log", "halcyra-setup.txt", "other.log",
                                      "xhalcyra-setup.log", "halcyra-setup-folder.log",
                                      "halcyra-setup-link.log"};
    for (int i = 1; i < 16; ++i) expected.insert("halcyra-setup-young" + std::to_string(100 + i) + ".log");
    EXPECT_EQ(Names(d), expected);
    EXPECT_TRUE(fs::exists(outside_.At("target.log")));

    // Old files first (in listing order), then the surplus of each group.
    std::vector<std::string> messages;
    for (const hcy::log::Entry& e : captured->entries) messages.push_back(e.message);
    ASSERT_EQ(messages.size(), 4u);
    // The first three entries follow the directory listing, whose order is not fixed, so they are
    // compared as a set.
    const std::set<std::string> oldOnes(messages.begin(), messages.begin() + 3);
    EXPECT_EQ(oldOnes, (std::set<std::string>{kPrefix + "HALCYRA-SETUP.LOG", kPrefix + "halcyra-launcher-old.log",
                                              kPrefix + "halcyra-launcher-gone.log"}));
    EXPECT_EQ(messages[3], kPrefix + "halcyra-setup-young100.log");
}

TEST_F(RemoveOldLogs, MissingDirectoryDoesNothing) {
    auto captured = Capture();
    // A folder that does not exist must cause neither an exception nor a log entry.
    hcy::log::RemoveOldLogFiles(dir_.At("nowhere"), {"halcyra-setup"});
    EXPECT_EQ(captured->Count(), 0u);
}

}  // namespace
