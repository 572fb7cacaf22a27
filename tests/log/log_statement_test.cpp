// Statements, the level test and the sink registry, also across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log_files.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "log/sink_registry.h"
#include "log_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using hcy::log::LEVEL_DEBUG;
using hcy::log::LEVEL_INFO;
using hcy::log::LEVEL_NONE;
using logtest::Captured;
using logtest::CaptureSink;

// A local static is built once even if several threads arrive together, and it lives until the
// program ends. The 7 is the thread state that entries carry while logging is not enabled.
hcy::log::LogSource& TestSource() {
    static hcy::log::LogSource source("Test", 1, 7);
    return source;
}

class LogRegistry : public ::testing::Test {
protected:
    void SetUp() override { hcy::log::ResetForTesting(); }
    void TearDown() override { hcy::log::ResetForTesting(); }

    // Enables logging as the program does, with a capturing sink beside the
    // file sink.
    std::shared_ptr<Captured> EnableWithCapture() {
        hcy::log::InitializeFileLogging(dir_.path(), "test.log");
        return AddCapture();
    }
    std::shared_ptr<Captured> AddCapture() {
        auto captured = std::make_shared<Captured>();
        // The registry owns the sink from here until RemoveSink hands it back. Tests keep only the
        // shared record, which they can still read after the sink is deleted.
        hcy::log::Registry().AddSink(new CaptureSink(captured));
        return captured;
    }

    Testing::TempDir dir_;
};

// Counts how often it is inserted into a stream.
struct Counted {
    // A pointer, because the statement receives a const temporary and the count has to outlast it.
    int* count;
};
std::ostream& operator<<(std::ostream& out, const Counted& c) {
    ++*c.count;
    return out << "counted";
}

TEST_F(LogRegistry, SuppressedLevelFormatsNothing) {
    auto captured = AddCapture();
    int count = 0;
    // A suppressed statement must not evaluate its insertions at all, so the operator above never
    // runs. The DEBUG statement below proves that the same sink would have recorded a line.
    HCY_LOG(hcy::log::MainSource(), LEVEL_NONE) << Counted{&count};
    EXPECT_EQ(count, 0);
    EXPECT_EQ(captured->Count(), 0u);
    HCY_LOG(hcy::log::MainSource(), LEVEL_DEBUG) << Counted{&count};
    EXPECT_EQ(count, 1);
    EXPECT_EQ(captured->Lines().at(0).substr(0, 2), "D ");
}

TEST_F(LogRegistry, EveryWrittenLevelCarriesItsLetter) {
    auto captured = AddCapture();
    for (int level = 0; level <= 5; ++level) {
        HCY_LOG(TestSource(), level) << "level " << level;
    }
    const std::vector<std::string> lines = captured->Lines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string letters = "DIWEF";
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i][0], letters[i]) << lines[i];
        EXPECT_NE(lines[i].find("[Test] {"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("} level " + std::to_string(i + 1)), std::string::npos) << lines[i];
    }
}

TEST_F(LogRegistry, StatementLineMatchesTheFormat) {
    auto captured = AddCapture();
    HCY_LOG(hcy::log::MainSource(), LEVEL_INFO) << "Ready " << 1234567 << ' ' << 2.5;
    // The temporary hands over its line when it is destroyed at the end of this statement, so the
    // line is recorded before Lines is called. Only this form names a file, hence the place at the
    // end.
    hcy::log::LogStatement(hcy::log::MainSource(), LEVEL_INFO, "a.cpp", 12).Stream() << "Ready";
    const std::vector<std::string> lines = captured->Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = logtest::LineHead('I', "Main");
    EXPECT_TRUE(logtest::LooksLike(lines[0], head + "Ready 1234567 2.5")) << lines[0];
    EXPECT_TRUE(logtest::LooksLike(lines[1], head + "Ready (a.cpp:12)")) << lines[1];
}

TEST_F(LogRegistry, MessageEndsAtEmbeddedNul) {
    auto captured = AddCapture();
    // Inserting single characters gets the NUL into the stream; a string literal would stop in
    // front of it.
    HCY_LOG(TestSource(), LEVEL_INFO) << 'a' << '\0' << 'b';
    ASSERT_EQ(captured->Count(), 1u);
    EXPECT_EQ(captured->entries.at(0).message, "a");
}

TEST_F(LogRegistry, ThreadStateFollowsTheEnabledSwitch) {
    auto captured = AddCapture();
    HCY_LOG(TestSource(), LEVEL_INFO) << "before";
    EXPECT_EQ(captured->entries.at(0).threadState, 7);  // the source's value
    // The first sink stays registered, but captured now points to a new, empty record, so index 0
    // is again the first entry of interest.
    captured = EnableWithCapture();
    HCY_LOG(TestSource(), LEVEL_INFO) << "after";
    EXPECT_EQ(captured->entries.at(0).threadState, 0);  // the thread's value
}

TEST_F(LogRegistry, AddingTwiceStartsTwiceAndRegistersOnce) {
    auto captured = std::make_shared<Captured>();
    auto* sink = new CaptureSink(captured);
    hcy::log::Registry().AddSink(sink);
    hcy::log::Registry().AddSink(sink);
    HCY_LOG(TestSource(), LEVEL_INFO) << "once";
    EXPECT_EQ(captured->starts, 2);
    EXPECT_EQ(captured->Count(), 1u);

    // Removal stops the sink once, although it was started twice, and does not delete it. That is
    // why this test, unlike the others, has to delete the sink itself.
    hcy::log::Registry().RemoveSink(sink);
    EXPECT_EQ(captured->stops, 1);
    HCY_LOG(TestSource(), LEVEL_INFO) << "gone";
    EXPECT_EQ(captured->Count(), 1u);
    EXPECT_FALSE(captured->deleted);  // the caller owns it again
    delete sink;
}

TEST_F(LogRegistry, ShutdownOnlyActsWhenEnabled) {
    auto before = AddCapture();
    hcy::log::Shutdown();  // not enabled: the registry stays
    HCY_LOG(TestSource(), LEVEL_INFO) << "kept";
    EXPECT_EQ(before->Count(), 1u);
    EXPECT_FALSE(before->deleted);

    // The sink added earlier is still registered, so the shutdown below must delete it together
    // with the file sink and this new one.
    auto captured = EnableWithCapture();
    hcy::log::Shutdown();
    EXPECT_FALSE(hcy::log::IsLoggingEnabled());
    EXPECT_TRUE(before->deleted);
    EXPECT_TRUE(captured->deleted);
    EXPECT_EQ(captured->stops, 1);
    HCY_LOG(TestSource(), LEVEL_INFO) << "dropped";
    hcy::log::Shutdown();  // a second one does nothing
    EXPECT_EQ(captured->Count(), 0u);
    EXPECT_EQ(before->Count(), 1u);
}

class ThrowingSink : public CaptureSink {
public:
    using CaptureSink::CaptureSink;
    void Log(const hcy::log::Entry&) override { throw std::runtime_error("disk on fire"); }
};

TEST_F(LogRegistry, ThrowingSinkDropsTheLineAndReleasesTheLock) {
    auto quiet = std::make_shared<Captured>();
    hcy::log::Registry().AddSink(new ThrowingSink(quiet));
    // The line is submitted from a destructor, where an escaping exception would end the program.
    // It has to be caught inside, and the registry's lock given up on the way out.
    HCY_LOG(TestSource(), LEVEL_INFO) << "first";  // must not terminate
    hcy::log::ResetForTesting();
    auto captured = AddCapture();
    HCY_LOG(TestSource(), LEVEL_INFO) << "second";  // the lock is free again
    EXPECT_EQ(captured->Count(), 1u);
}

// A sink must not log; one that does loses that line instead of hanging.
class LoggingSink : public CaptureSink {
public:
    using CaptureSink::CaptureSink;
    void Log(const hcy::log::Entry& entry) override {
        // Calls Write rather than Log, which would start over in this override. Write has released
        // the record's mutex when it returns, so the nested statement meets only the registry's
        // own protection.
        Write(entry);
        HCY_LOG(TestSource(), LEVEL_INFO) << "from inside";
    }
};

TEST_F(LogRegistry, SinkThatLogsDoesNotDeadlock) {
    auto captured = std::make_shared<Captured>();
    hcy::log::Registry().AddSink(new LoggingSink(captured));
    HCY_LOG(TestSource(), LEVEL_INFO) << "outer";
    const std::vector<std::string> lines = captured->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outer"), std::string::npos);
}

TEST_F(LogRegistry, TwoThreadsWriteWholeLinesWithTheirOwnThreadText) {
    auto captured = AddCapture();
    // Being constexpr, it can be used in the lambda without a capture.
    constexpr int kLines = 300;
    auto worker = [](char tag) {
        for (int i = 0; i < kLines; ++i) {
            HCY_LOG(TestSource(), LEVEL_INFO) << tag << ':' << i;
        }
    };
    std::thread a(worker, 'a');
    std::thread b(worker, 'b');
    // Neither thread is joined until both have started. An id can be reused only after a join, so
    // the two texts differ even if the first thread finishes early.
    a.join();
    b.join();

    std::set<std::string> threadsOf[2];
    int next[2] = {0, 0};
    // Lines and Count take this same mutex, which is not recursive, so neither may be called while
    // this lock is held.
    std::lock_guard<std::mutex> lock(captured->mutex);
    ASSERT_EQ(captured->entries.size(), 2u * kLines);
    for (const hcy::log::Entry& e : captured->entries) {
        // The shortest message is a tag, a colon and one digit, such as "a:0"; the index and
        // substr below depend on that.
        ASSERT_EQ(e.message.size() >= 3, true) << e.message;
        const int who = e.message[0] == 'a' ? 0 : 1;
        // Lines of one thread keep their order.
        EXPECT_EQ(e.message.substr(2), std::to_string(next[who]++));
        threadsOf[who].insert(e.thread);
    }
    ASSERT_EQ(threadsOf[0].size(), 1u);
    ASSERT_EQ(threadsOf[1].size(), 1u);
    EXPECT_NE(*threadsOf[0].begin(), *threadsOf[1].begin());
}

TEST_F(LogRegistry, ShutdownRacingALoggingLoopIsSafe) {
    auto captured = EnableWithCapture();
    std::atomic<bool> stop{false};
    std::atomic<int> afterShutdown{0};
    std::atomic<bool> shutDown{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The threads use the test's locals by reference, so they must be joined before the
        // function ends.
        threads.emplace_back([&] {
            while (!stop.load()) {
                HCY_LOG(hcy::log::MainSource(), LEVEL_INFO) << "tick";
                if (shutDown.load()) ++afterShutdown;
            }
        });
    }
    while (captured->Count() < 200) std::this_thread::yield();
    hcy::log::Shutdown();
    // Taken after Shutdown has returned and before shutDown is set. The threads then have to get
    // through 300 more counted rounds before they are stopped, so a line that still reached the
    // sink would raise the count above this value.
    const size_t atShutdown = captured->Count();
    shutDown = true;
    while (afterShutdown.load() < 300) std::this_thread::yield();
    stop = true;
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(captured->deleted);
    EXPECT_EQ(captured->Count(), atShutdown);  // nothing reached a deleted sink
}

}  // namespace
