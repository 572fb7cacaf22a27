// File, stream and queued sinks, and switching file logging on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "log/file_sink.h"
#include "log/log_files.h"
#include "log/log_statement.h"
#include "log/sink_registry.h"
#include "log/threaded_sink.h"
#include "log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::Testing::TempDir;
using hcy::log::Entry;

// Sets no file, so the line ends with the message. Source, time, thread and level must agree with
// the literal in Expected.
Entry Line(const std::string& message) {
    Entry e;
    e.level = 2;
    e.source = "Main";
    e.time = "2014-05-06 07:08:09.010203";
    e.thread = "0x1a2b";
    e.message = message;
    return e;
}

// The line break comes from the sink; FormatEntry ends with the entry's own text.
std::string Expected(const std::string& message) {
    return "I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} " + message + "\n";
}

TEST(FileSink, WritesEachLineAtOnce) {
    TempDir dir;
    const fs::path path = dir.At("a.log");
    // The sink stays open during both reads, so the text found cannot be owed to closing the file.
    hcy::log::FileSink sink(path.string(), false);
    ASSERT_TRUE(sink.IsOpen());
    sink.Log(Line("one"));
    EXPECT_EQ(TempDir::Read(path), Expected("one"));  // flushed before returning
    sink.Log(Line("two"));
    EXPECT_EQ(TempDir::Read(path), Expected("one") + Expected("two"));
}

TEST(FileSink, KeepsOrTruncatesAnExistingFile) {
    struct Case {
        bool keep;
        bool exists;
        std::string expected;
    };
    const Case cases[] = {
        {false, true, Expected("new")},
        {true, true, "old\n" + Expected("new")},
        {true, false, Expected("new")},  // the second attempt creates it
    };
    for (const Case& c : cases) {
        // Each case needs its own directory, or a file left by the case before would upset the one
        // that expects none.
        TempDir dir;
        const fs::path path = dir.At("a.log");
        if (c.exists) dir.Write(path, "old\n");
        {
            hcy::log::FileSink sink(path.string(), c.keep);
            sink.Log(Line("new"));
        }
        EXPECT_EQ(TempDir::Read(path), c.expected) << c.keep << c.exists;
    }
}

TEST(FileSink, CreatesWithMode0644LessTheMask) {
    // The mask only takes bits away from 0644: 022 removes nothing that is set, 077 leaves 0600,
    // and 0 still gives 0644 rather than 0666.
    const struct {
        mode_t mask;
        fs::perms expected;
    } cases[] = {
        {022, fs::perms(0644)},
        {077, fs::perms(0600)},
        {0, fs::perms(0644)},  // never writable by others
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir.At("a.log");
        // The mask belongs to the whole process, so it is changed only round the constructor,
        // after the directory exists, and restored before the check.
        const mode_t old = ::umask(c.mask);
        { hcy::log::FileSink sink(path.string(), false); }
        ::umask(old);
        EXPECT_EQ(fs::status(path).permissions(), c.expected) << c.mask;
    }
}

TEST(FileSink, NeverFollowsASymbolicLink) {
    TempDir dir;
    const fs::path target = dir.At("precious.txt");
    dir.Write(target, "keep me\n");
    const fs::path link = dir.At("a.log");
    fs::create_symlink(target, link);
    for (bool keep : {false, true}) {
        hcy::log::FileSink sink(link.string(), keep);
        EXPECT_FALSE(sink.IsOpen());
        sink.Log(Line("x"));  // dropped silently
    }
    // A followed link would have emptied the target with keep false, or added a line to it with
    // keep true.
    EXPECT_EQ(TempDir::Read(target), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(FileSink, UnopenableFileDropsEntries) {
    TempDir dir;
    // The sink does not create the missing folder, so opening fails; Log and Flush must then
    // return without throwing.
    hcy::log::FileSink sink(dir.At("missing/a.log"), false);
    EXPECT_FALSE(sink.IsOpen());
    sink.Log(Line("x"));
    sink.Flush();
}

TEST(StreamSink, UnstartedWritesOnlyThroughWrite) {
    std::ostringstream out;
    hcy::log::StreamSink sink(out);
    sink.Log(Line("dropped"));  // no worker: the queue is not there
    // With no worker to wait for, Flush and Stop must return at once instead of blocking.
    sink.Flush();
    sink.Stop();
    EXPECT_EQ(out.str(), "");
    sink.Write(Line("direct"));
    EXPECT_EQ(out.str(), Expected("direct"));
}

TEST(StreamSink, StartedWorkerWritesInOrderOnFlushAndStop) {
    std::ostringstream out;
    std::string expected;
    {
        // The sink writes to out by reference, so it lives in an inner scope and ends before the
        // stream does. Leaving that scope also triggers the last write checked below.
        hcy::log::StreamSink sink(out);
        sink.Start();
        sink.Start();  // already running: nothing changes
        for (int i = 0; i < 50; ++i) {
            sink.Log(Line("a" + std::to_string(i)));
            expected += Expected("a" + std::to_string(i));
        }
        sink.Flush();  // everything logged so far is written
        // Reading out is sound only because Flush has returned and nothing was logged since;
        // otherwise the worker might still be writing to it.
        EXPECT_EQ(out.str(), expected);
        for (int i = 0; i < 50; ++i) {
            sink.Log(Line("b" + std::to_string(i)));
            expected += Expected("b" + std::to_string(i));
        }
        sink.Stop();
        EXPECT_EQ(out.str(), expected);
        sink.Log(Line("after stop"));  // dropped
        // A stopped sink can be started again, and the entry logged in between is not written
        // later.
        sink.Start();
        sink.Log(Line("restarted"));
        expected += Expected("restarted");
    }  // the destructor writes what is still queued
    EXPECT_EQ(out.str(), expected);
}

class FileLogging : public ::testing::Test {
protected:
    // Sinks and the enabled switch are shared by the whole process, so they are reset on both
    // sides of each test.
    void SetUp() override { hcy::log::ResetForTesting(); }
    void TearDown() override { hcy::log::ResetForTesting(); }
    // TearDown runs before members are destroyed, so logging is reset while the directory object
    // still exists.
    TempDir dir_;
};

TEST_F(FileLogging, WritesStatementsToTheStampedFile) {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "before";
    hcy::log::InitializeFileLogging(dir_.path(), "halcyra-setup.log");
    EXPECT_TRUE(hcy::log::IsLoggingEnabled());
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Ready";
    hcy::log::Shutdown();
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "after";

    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir_.path())) files.push_back(item.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(logtest::LooksLike(name, "halcyra-setup-########T######.log") ||
                logtest::LooksLike(name, "halcyra-setup-########T######.######.log"))
        << name;
    const std::string text = TempDir::Read(files[0]);
    // LooksLike has to use up the whole text, so this also shows that neither "before" nor "after"
    // reached the file.
    EXPECT_TRUE(logtest::LooksLike(text, logtest::LineHead('I', "Main") + "Ready\n")) << text;
}

TEST_F(FileLogging, DirectoryWithTrailingSeparator) {
    hcy::log::InitializeFileLogging(dir_.path() + "/", "x.log");
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Ready";
    hcy::log::Shutdown();
    size_t count = 0;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
        ++count;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(item.path().filename().string().rfind("x-", 0), 0u);
    }
    // Without the count, an empty directory would pass, since the loop would check nothing.
    EXPECT_EQ(count, 1u);
}

}  // namespace
