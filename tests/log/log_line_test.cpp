// The exact text of log lines, time texts, entries and log file names.
#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "log/entry.h"
#include "log/format_entry.h"
#include "log/log_files.h"
#include "log/thread_texts.h"
#include "log/utc_clock.h"
#include "log_test_support.h"

namespace {

using hcy::log::Entry;

// Fixed source, time and thread make the whole line predictable; a new Entry would otherwise carry
// the id of the running thread.
Entry MakeEntry(int level, const std::string& file, int line, const std::string& message) {
    Entry e;
    e.level = level;
    e.source = "Main";
    e.time = "2014-05-06 07:08:09.010203";
    e.thread = "0x1a2b";
    e.file = file;
    e.line = line;
    e.message = message;
    return e;
}

std::string Format(const Entry& e) {
    std::ostringstream out;
    hcy::log::FormatEntry(out, e);
    return out.str();
}

TEST(LogLine, FormatsEveryFieldExactly) {
    struct Case {
        int level;
        const char* file;
        int line;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {2, "", 0, "Ready", "I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} Ready"},
        {2, "a.cpp", 12, "Ready", "I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} Ready (a.cpp:12)"},
        {0, "", 0, "x", "N 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x"},
        {1, "", 7, "x", "D 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x"},
        {3, "b.cpp", 0, "", "W 2014-05-06 07:08:09.010203 [Main] {0x1a2b}  (b.cpp:0)"},
        {4, "", 0, "x", "E 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x"},
        {5, "c.cpp", 123456, "x", "F 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x (c.cpp:123456)"},
        {6, "", 0, "x", "? 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x"},
        {-1, "", 0, "x", "? 2014-05-06 07:08:09.010203 [Main] {0x1a2b} x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(MakeEntry(c.level, c.file, c.line, c.message)), c.expected) << c.expected;
    }
}

// A message carries text from peers (agent replies, server names, paths):
// none of it may start a line of its own in the log or reach a terminal as
// a control sequence, while ordinary text, UTF-8 included, stays as it is.
TEST(LogLine, ControlCharactersOfTheMessageAreEscaped) {
    // Line feed, carriage return and tab get short escapes; other control bytes and 0x7f become a
    // backslash, x and two lower-case hexadecimal digits. A backslash already in the message is
    // not doubled, so a written \n may stand for a line feed or for those two characters.
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"reply: ok\nE 2014-05-06 07:08:09.010203 [Main] {0x1} forged", "reply: ok\\nE 2014-05-06 07:08:09.010203 [Main] {0x1} forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("\x1b[2J\x01\x1f\x7f", 7), "\\x1b[2J\\x01\\x1f\\x7f"},
        {"Größe \xe2\x9c\x93 ~ \\n", "Größe \xe2\x9c\x93 ~ \\n"},
        {"\n", "\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(MakeEntry(2, "a.cpp", 1, c.message)),
                  "I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} " + c.written + " (a.cpp:1)");
    }
}

// A locale that groups digits must not reach the line number.
struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The byte value 3, not the digit '3', means groups of three, repeated to the left; 123456
    // would come out as 123,456.
    std::string do_grouping() const override { return "\3"; }
};

TEST(LogLine, LineNumberIgnoresStreamLocale) {
    std::ostringstream out;
    // The locale owns the facet, whose reference count starts at 0, and deletes it with its last
    // user, so this new needs no delete.
    out.imbue(std::locale(std::locale::classic(), new Grouping));
    hcy::log::FormatEntry(out, MakeEntry(2, "a.cpp", 123456, "Ready"));
    EXPECT_EQ(out.str(), "I 2014-05-06 07:08:09.010203 [Main] {0x1a2b} Ready (a.cpp:123456)");
}

TEST(LogLine, TimeTextOfTimestamps) {
    constexpr int64_t kSecond = 1000000000;
    struct Case {
        int64_t timestamp;
        const char* expected;
    };
    // Timestamps count nanoseconds from the start of 2000, and negative ones round towards the
    // past: -1 falls in the last microsecond of 1999, where a division towards zero would give
    // 2000-01-01 00:00:00.000000. The last case subtracts the seconds between 1970 and 2000 from a
    // Unix time.
    const Case cases[] = {
        {0, "2000-01-01 00:00:00.000000"},
        {5000, "2000-01-01 00:00:00.000005"},
        {kSecond + 5999, "2000-01-01 00:00:01.000005"},  // truncated, not rounded
        {-1, "1999-12-31 23:59:59.999999"},
        // 2014-05-06 07:08:09.010203 UTC
        {(1399360089LL - 946684800LL) * kSecond + 10203000, "2014-05-06 07:08:09.010203"},
    };
    for (const Case& c : cases) {
        // Room for 26 characters and the terminator. Filling it with 'x' first keeps a position
        // that was never written from passing for a terminator.
        char text[27];
        std::memset(text, 'x', sizeof(text));
        hcy::log::WriteTimeText(c.timestamp, text);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST(LogLine, CurrentTimeTextHas26Characters) {
    const std::string text = hcy::log::FormatTime();
    EXPECT_EQ(text.size(), 26u);
    EXPECT_TRUE(logtest::LooksLike(text, "####-##-## ##:##:##.######")) << text;
}

TEST(LogLine, ThreadIdIsHexPointerText) {
    const std::string id = hcy::log::FormatThreadId();
    EXPECT_TRUE(logtest::LooksLike(id, "0x*")) << id;
    EXPECT_EQ(Entry().thread, id);
}

TEST(LogEntry, CopiesCutTextsAtNul) {
    // The explicit lengths carry the NUL into the strings; built from the literal alone, they
    // would end before it.
    Entry e = MakeEntry(2, std::string("a.c\0pp", 6), 3, std::string("a\0b", 3));
    e.source = std::string("Ma\0in", 5);
    e.threadState = 9;
    const Entry copy(e);
    EXPECT_EQ(copy.message, "a");
    EXPECT_EQ(copy.file, "a.c");
    EXPECT_EQ(copy.source, "Ma");
    EXPECT_EQ(copy.line, 3);
    EXPECT_EQ(copy.level, 2);
    EXPECT_EQ(copy.threadState, 9);
    // Assignment is a separate path from the copy constructor and has to cut the texts as well.
    Entry assigned;
    assigned = e;
    EXPECT_EQ(assigned.message, "a");
    EXPECT_EQ(assigned.thread, "0x1a2b");
}

// Microseconds since 1970, unlike the nanoseconds since 2000 used for time texts. FakeClock takes
// no arguments, so each case sets its time here before asking for a name.
int64_t g_fakeNow = 0;
int64_t FakeClock() {
    return g_fakeNow;
}

class LogFileName : public ::testing::Test {
protected:
    // The clock is replaced for the whole process, so a fake one left behind would reach later
    // tests.
    void TearDown() override { hcy::log::SetUtcClockForTesting(nullptr); }
};

TEST_F(LogFileName, StampsBeforeTheExtensionOfTheLastComponent) {
    hcy::log::SetUtcClockForTesting(&FakeClock);
    const int64_t at = 1399360089LL * 1000000;  // 2014-05-06 07:08:09 UTC
    struct Case {
        const char* path;
        int64_t micros;
        const char* expected;
    };
    // The stamp goes before the last point of the last path component, or at its end if it has
    // none: x.tar.gz becomes x.tar, the stamp, then .gz. The fraction appears only when it is not
    // zero, so at + 1 adds .000001 and at alone adds nothing.
    const Case cases[] = {
        {"Logs/halcyra-setup.log", at + 10203, "Logs/halcyra-setup-20140506T070809.010203.log"},
        {"Logs/halcyra-setup.log", at, "Logs/halcyra-setup-20140506T070809.log"},
        {"logs/x", at, "logs/x-20140506T070809"},
        {"logs/x.tar.gz", at + 1, "logs/x.tar-20140506T070809.000001.gz"},
        // A point in a folder name stays where it is.
        {"logs.d/x", at, "logs.d/x-20140506T070809"},
        {"a.b/c.log", at, "a.b/c-20140506T070809.log"},
        {"x.log", at, "x-20140506T070809.log"},
    };
    for (const Case& c : cases) {
        g_fakeNow = c.micros;
        EXPECT_EQ(hcy::log::MakeLogFileName(c.path), c.expected) << c.path;
    }
}

TEST_F(LogFileName, SystemClockGivesACurrentStamp) {
    const std::string name = hcy::log::MakeLogFileName("d/halcyra-launcher.log");
    // Two shapes are allowed because a time that falls exactly on a whole second has no fraction.
    EXPECT_TRUE(logtest::LooksLike(name, "d/halcyra-launcher-########T######.log") ||
                logtest::LooksLike(name, "d/halcyra-launcher-########T######.######.log"))
        << name;
}

}  // namespace
