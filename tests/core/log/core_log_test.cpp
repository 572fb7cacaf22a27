/*
 * Checks the channel log against a clock that the tests move by hand. The logger first gets the
 * fake tick and time through a reset, then its folder, then the writes. A test moves the tick,
 * asks for a sweep or a flush turn, and looks at slots or at files in its own temporary folder.
 * The last test lets the background flush thread do the sweeping instead.
 */
#include "core/log/core_log.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Log = Valdrex::Log;
using ::Testing::TempDir;

// Milliseconds the logger sees as its tick. Atomic because the flush thread reads it while the
// last test moves it.
std::atomic<uint64_t> g_tick{0};
// 2013-05-06 07:08:09.123456789 UTC
constexpr Valdrex::Time::Timestamp kStart =
    (1367824089LL - Valdrex::Time::kUnixEpochTo2000Seconds) * 1000000000LL + 123456789LL;

uint64_t FakeTick() { return g_tick.load(); }
Valdrex::Time::Timestamp FakeNow() { return kStart; }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CoreLog : public testing::Test {
protected:
    void SetUp() override {
        g_tick = 1000;
        Log::Clock clock;
        clock.tickMs = &FakeTick;
        clock.now = &FakeNow;
        // Without the background thread no sweep runs behind a test's back, so checks at exact
        // ticks cannot race with one.
        clock.startFlushThread = false;
        Log::ResetForTests(clock);
        // Relative names resolve below the test's folder.
        ASSERT_TRUE(Log::SetChannelOption(0, Log::kOptionDirectory, dir.path().c_str()));
    }
    void TearDown() override { Log::ResetForTests(); }

    // Closes every log file before reading, so that text still held by an open file has reached
    // the disk. A later write has to reopen its file.
    std::string Read(const std::string& name) {
        Log::CloseAll();
        return TempDir::Read(dir.At(name));
    }

    TempDir dir;
};

TEST_F(CoreLog, FirstWriteGetsStartHeaderAndTimePrefixInUtc) {
    Log::Printf(0, "Logs/repair-on-demand.log", "repaired %d blocks\n", 3);
    EXPECT_TRUE(TempDir::Exists(dir.At("Logs")));
    const std::string text = Read("Logs/repair-on-demand.log");
    // Searching backwards from position 0 can only match at the very start, so the header must
    // come first in the file. The fraction is cut, not rounded: 123456789 ns is shown as .1234,
    // where rounding would give .1235.
    EXPECT_EQ(text.rfind("\n#-----------------------------------------------------------\n"
                         "# System started at 2013-05-06 07:08:09.1234\n# system: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("07:08:09.1234 repaired 3 blocks\n"), std::string::npos) << text;
}

TEST_F(CoreLog, FileModeKeepsTheInheritedMask) {
    // The mask has to be in force during the write that creates the file, and is put back before a
    // check can end the test. 0666 without the bits of 027 is 0640.
    const mode_t old = umask(027);
    Log::Printf(0, "masked.log", "x\n");
    umask(old);
    Log::CloseAll();
    EXPECT_EQ(TempDir::Mode(dir.At("masked.log")), 0640u);
}

TEST_F(CoreLog, NamePatternsExpandFromTheStartTime) {
    struct Case {
        const char* pattern;
        const char* file;
    } cases[] = {
        {"t-%T.log", "t-130506-070809.log"},
        {"y-%Y.log", "y-130506.log"},
        {"p-100%%-%q.log", "p-100%-.log"},
    };
    // %T gives date and time, %Y the date alone, %% one percent sign, while %q leaves nothing.
    for (const Case& c : cases) {
        Log::Printf(0, c.pattern, "one\n");
        g_tick += 10;
        Log::Printf(0, c.pattern, "two\n");  // the same file both times
        const std::string text = Read(c.file);
        EXPECT_EQ(Count(text, "one\n") + Count(text, "two\n"), 2u) << c.pattern;
        EXPECT_EQ(Count(text, "System started at"), 1u) << c.pattern;
    }
}

TEST_F(CoreLog, DisabledChannelsWriteNothing) {
    Log::Printf(3, "three.log", "never\n");
    EXPECT_FALSE(TempDir::Exists(dir.At("three.log")));
    EXPECT_FALSE(Log::IsChannelEnabled(3));

    ASSERT_TRUE(Log::SetChannelOption(0, Log::kOptionDisabled, 1u));
    Log::Printf(0, "zero.log", "never\n");
    // Channel 7 gets no setting of its own here, yet is off once channel 0 is.
    Log::Printf(7, "seven.log", "never\n");
    EXPECT_FALSE(TempDir::Exists(dir.At("zero.log")));
    EXPECT_FALSE(TempDir::Exists(dir.At("seven.log")));
    EXPECT_FALSE(Log::IsChannelEnabled(7));

    // Channels out of range are refused rather than grown into.
    EXPECT_FALSE(Log::Lock(-1));
    EXPECT_FALSE(Log::Lock(Log::kMaxChannel + 1));
}

TEST_F(CoreLog, SweepClosesIdleAndLongOpenFilesAndReopensWithoutASecondStartHeader) {
    Log::Printf(0, "idle.log", "first\n");
    const int idle = Log::SlotOf("idle.log");
    ASSERT_GE(idle, 0);
    g_tick += Log::kDefaultIdleTimeMs;  // exactly the idle time: still open
    Log::Sweep();
    EXPECT_TRUE(Log::IsSlotOpen(idle));
    g_tick += 1;
    Log::Sweep();
    EXPECT_FALSE(Log::IsSlotOpen(idle));
    // The closed slot still carries the name, so the file comes back in the same slot.
    Log::Printf(0, "idle.log", "second\n");
    EXPECT_TRUE(Log::IsSlotOpen(idle));

    // Written every 10 s, a file is still closed once it has been open 30 s.
    Log::Printf(0, "busy.log", "a\n");
    const int busy = Log::SlotOf("busy.log");
    // Opened at tick T, the file is written at T+10000, T+20000 and T+30000 and stays open, as the
    // limit must be passed and not just met. At T+30001 it closes although it was written in that
    // same tick: age counts from opening, not from the last write.
    for (int i = 0; i < 3; ++i) {
        g_tick += 10000;
        Log::Printf(0, "busy.log", "b\n");
        Log::Sweep();
        EXPECT_TRUE(Log::IsSlotOpen(busy)) << i;
    }
    g_tick += 1;
    Log::Printf(0, "busy.log", "c\n");
    Log::Sweep();
    EXPECT_FALSE(Log::IsSlotOpen(busy));

    const std::string text = Read("idle.log");
    EXPECT_EQ(Count(text, "System started at"), 1u) << text;
    EXPECT_LT(text.find("first\n"), text.find("second\n"));
    // Channel 1 closes its files at the very next sweep.
    Log::Printf(1, "short.log", "x\n");
    g_tick += 2;
    Log::Sweep();
    EXPECT_FALSE(Log::IsSlotOpen(Log::SlotOf("short.log")));
}

// A turn reports true only when it swept. Reaching the interval is enough, unlike the idle time,
// which must be exceeded.
TEST_F(CoreLog, FlushTurnSweepsOnlyAfterItsInterval) {
    Log::Printf(0, "f.log", "x\n");
    g_tick += Log::kSweepIntervalMs - 1;
    EXPECT_FALSE(Log::FlushTurn());
    g_tick += 1;
    EXPECT_TRUE(Log::FlushTurn());
    EXPECT_FALSE(Log::FlushTurn());  // the interval starts again
}

TEST_F(CoreLog, SlotReusePrefersTheClosedSlotWrittenLongestAgo) {
    std::vector<std::string> names;
    for (int i = 0; i < Log::kSlotCount; ++i) {
        names.push_back("n" + std::to_string(i) + ".log");
        // One tick between writes gives each file its own last write time, which fixes the order
        // of reuse: n0 at 1000, n1 at 1001 and so on.
        Log::Printf(0, names.back().c_str(), "x\n");
        g_tick += 1;
    }
    // Keep n5..n15 fresh, let n0..n4 go idle and be closed.
    g_tick += Log::kDefaultIdleTimeMs;
    for (int i = 5; i < Log::kSlotCount; ++i) {
        Log::Printf(0, names[i].c_str(), "y\n");
        g_tick += 1;
    }
    // Slots are noted while their names still hold them; after a takeover the lookup gives -1.
    const int slotOfN1 = Log::SlotOf(names[1].c_str());
    Log::Sweep();
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(Log::IsSlotOpen(Log::SlotOf(names[i].c_str()))) << i;
    const int slotOfN0 = Log::SlotOf(names[0].c_str());

    Log::Printf(0, "new.log", "z\n");
    g_tick += 1;
    EXPECT_EQ(Log::SlotOf("new.log"), slotOfN0);
    EXPECT_EQ(Log::SlotOf(names[0].c_str()), -1);
    for (int i = 5; i < Log::kSlotCount; ++i) EXPECT_TRUE(Log::IsSlotOpen(Log::SlotOf(names[i].c_str()))) << i;
    Log::Printf(0, "newer.log", "z\n");
    g_tick += 1;
    EXPECT_EQ(Log::SlotOf("newer.log"), slotOfN1);

    // Every slot open: the one written longest ago is closed and taken.
    for (int i = 2; i < 5; ++i) {
        // n2 to n4 reopen in their own slots, which leaves no closed slot. n5, last written before
        // all the others, is then the one to go.
        Log::Printf(0, names[i].c_str(), "again\n");
        g_tick += 1;
    }
    const int oldestOpen = Log::SlotOf(names[5].c_str());
    Log::Printf(0, "last.log", "z\n");
    EXPECT_EQ(Log::SlotOf("last.log"), oldestOpen);
    EXPECT_EQ(Log::SlotOf(names[5].c_str()), -1);
    // A file that lost its slot gets its whole text kept and one start header.
    EXPECT_EQ(Count(Read(names[5]), "System started at"), 1u);
    // The file that took over a slot has its own start header.
    EXPECT_EQ(Count(Read("last.log"), "System started at"), 1u);
}

TEST_F(CoreLog, ThreadsStartingTheLogTogetherStartItOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] { Log::Printf(0, "race.log", "line %d\n", i); });
    }
    for (std::thread& t : threads) t.join();
    const std::string text = Read("race.log");
    EXPECT_EQ(Count(text, "System started at"), 1u);
    EXPECT_EQ(Count(text, "line "), 8u);
}

std::string g_callbackText;
void Capture(const char* name, const char* text) { g_callbackText = std::string(name) + ":" + text; }

TEST_F(CoreLog, ChannelFourGoesToTheCallbackAndShutdownEndsEverything) {
    Log::SetTextCallback(&Capture);
    Log::Printf(4, "cb.log", "hello %s", "there");
    // The callback has to have run before Printf returns, as nothing here waits for it.
    EXPECT_EQ(g_callbackText, "cb.log:hello there");
    EXPECT_FALSE(TempDir::Exists(dir.At("cb.log")));

    const int allocated = Log::AllocateChannel();
    EXPECT_GE(allocated, 5);
    EXPECT_EQ(Log::GetIdleTime(allocated), Log::kDefaultIdleTimeMs);
    EXPECT_EQ(Log::GetChannelMode(allocated), "a");
    EXPECT_EQ(Log::GetMaxOpenTime(1), 1u);

    Log::Shutdown();
    EXPECT_FALSE(Log::Lock(0));
    Log::Printf(0, "after.log", "x\n");
    EXPECT_FALSE(TempDir::Exists(dir.At("after.log")));
}

// The flush thread alone closes a file nobody writes to any more: nothing
// else sweeps here. Its pause is a hook that counts turns, so the test
// waits for turns, not for time.
std::atomic<int> g_flushPauses{0};
void CountingPause(uint32_t) {
    ++g_flushPauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CoreLogThread, FlushThreadClosesIdleFilesUntilShutdown) {
    TempDir dir;
    g_tick = 1000;
    Log::Clock clock;
    clock.tickMs = &FakeTick;
    clock.now = &FakeNow;
    clock.sleepMs = &CountingPause;
    Log::ResetForTests(clock);
    ASSERT_TRUE(Log::SetChannelOption(0, Log::kOptionDirectory, dir.path().c_str()));
    Log::Printf(0, "t.log", "x\n");
    const int slot = Log::SlotOf("t.log");
    ASSERT_TRUE(Log::IsSlotOpen(slot));

    // Both limits have to pass: the interval before a turn sweeps, and the idle time, which the
    // sum exceeds by the whole interval.
    g_tick += Log::kSweepIntervalMs + Log::kDefaultIdleTimeMs;
    // Two more pauses: at least one whole turn ran after the clock moved.
    const int seen = g_flushPauses.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_flushPauses.load() < seen + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(g_flushPauses.load(), seen + 2) << "no flush thread is running";
    EXPECT_FALSE(Log::IsSlotOpen(slot)) << "the flush thread left an idle file open";

    Log::Shutdown();  // joins the flush thread: no turn runs after it
    const int afterShutdown = g_flushPauses.load();
    EXPECT_NE(TempDir::Read(dir.At("t.log")).find("x\n"), std::string::npos);
    Log::ResetForTests();
    EXPECT_EQ(g_flushPauses.load(), afterShutdown);
}

}  // namespace
