// The core report writers from a process with three threads: every thread
// shows its id and its own stack, and the module lines carry the images'
// build ids.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug/error_dispatch.h"
#include "core/debug/project_registration.h"
#include "core/debug/stack_crawl.h"
#include "core/debug/vigilor_report.h"
#include "core/file/program_paths.h"
#include "tests/support/temp_dir.h"

namespace reportthreads {

// Guards g_stop and g_parked. The one condition variable serves both directions, threads
// announcing themselves and threads waiting to be released, which is why it is signalled with
// notify_all.
std::mutex g_mutex;
std::condition_variable g_wake;
bool g_stop = false;
int g_parked = 0;

// Where the two other threads wait while the report is written; their
// stacks must show it.
__attribute__((noinline)) void ParkedThreadBody(pid_t* tid) {
    *tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // The id is stored before the lock is taken. Whoever then sees the raised count under the same
    // mutex also sees the id.
    std::unique_lock<std::mutex> hold(g_mutex);
    ++g_parked;
    g_wake.notify_all();
    // Waiting gives up the mutex, so the other thread and the constructor can proceed; the
    // predicate absorbs spurious wake-ups.
    g_wake.wait(hold, [] { return g_stop; });
    // Leaves something to do after the wait, so that it cannot become a tail call and this
    // function's frame stays on the stack for the reports to find.
    asm volatile("" ::: "memory");
}

// Two parked threads for the life of the object.
class ParkedThreads {
public:
    // The flags are reset before any thread starts, because an earlier object leaves g_stop true
    // and new threads would run straight through. The constructor returns only once both threads
    // are counted, so `tids` is filled by then.
    ParkedThreads() {
        g_stop = false;
        g_parked = 0;
        for (pid_t& tid : tids) threads.emplace_back(ParkedThreadBody, &tid);
        std::unique_lock<std::mutex> hold(g_mutex);
        g_wake.wait(hold, [] { return g_parked == 2; });
    }
    ~ParkedThreads() {
        {
            // The lock must be released before the joins: a thread needs the mutex to leave its
            // wait, and joining while holding it would deadlock.
            std::lock_guard<std::mutex> hold(g_mutex);
            g_stop = true;
        }
        g_wake.notify_all();
        for (std::thread& t : threads) t.join();
    }
    // Kernel thread ids, since those are what the reports print, not std::thread ids. They are
    // written through pointers into this object.
    pid_t tids[2] = {0, 0};
    std::vector<std::thread> threads;
};

std::string g_bundle;
bool BundlePath(char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "%s", g_bundle.c_str());
    return true;
}

struct Lines : Valdrex::Debug::ILogWriter {
    std::string text;
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        // Lines longer than 2047 characters are cut. Module lines carry whole file paths, so the
        // buffer is generous.
        char buffer[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        text += std::string(buffer) + "\n";
    }
};

// The section of `text` from the line holding `start` to the next line
// holding `next` (or the end).
std::string Section(const std::string& text, const std::string& start, const std::string& next) {
    const size_t from = text.find(start);
    if (from == std::string::npos) return "";
    // Starts after `start` because that may contain `next` itself: " - Thread Id: 12" contains
    // "Thread ", and searching from its beginning would end the section at once. The result begins
    // at `start`, not at the beginning of its line.
    const size_t to = text.find(next, from + start.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The build id of the program as readelf shows it, as the report's UUID:
// its first 16 bytes in "{8-4-4-16}" groups.
std::string ProgramUuidFromReadelf(std::string* path) {
    char exe[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    *path = std::string(exe, static_cast<size_t>(n));
    // The quotes keep a path with spaces in one piece. If readelf is missing, its output is simply
    // empty and the function returns an empty string.
    const std::string command = "readelf -n '" + *path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    const size_t at = out.find("Build ID: ");
    if (at == std::string::npos) return "";
    std::string hex = out.substr(at + 10, out.find('\n', at) - at - 10);
    // An id of 8 bytes has 16 digits and is filled up with 16 zeros; one of 20 bytes has 40
    // digits, of which the last 8 are dropped.
    if (hex.size() < 32) hex.append(32 - hex.size(), '0');
    return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 16) + "}";
}

}  // namespace reportthreads

namespace {

using namespace Valdrex::Debug;
using namespace reportthreads;

TEST(ReportWriters, EveryThreadWithItsIdAndStackAndTheModulesBuildIds) {
    Testing::TempDir dir;
    g_bundle = dir.At("Cardhaven Setup.app");
    Valdrex::App::SetBundlePathProvider(BundlePath);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string report, text;
    pid_t others[2];
    {
        // Both reports must be written while this object lives, for its threads have to be parked
        // at that moment. The texts are kept outside the block and checked after the threads are
        // gone.
        ParkedThreads parked;
        others[0] = parked.tids[0];
        others[1] = parked.tids[1];
        ErrorRecord record;
        record.code = kAssertionFailureCode;
        record.where = "a.cpp";
        record.line = 3;
        record.what = "x";
        // The record is filled and written by hand, as ReportError would end the test process. The
        // texts come first because the writers take a finished record.
        FillErrorTexts(&record);
        WriteReportFile(&record);
        Lines lines;
        WriteTextReport(&lines, &record, 1);  // everything a record without registers allows
        text = lines.text;
    }
    Valdrex::App::SetBundlePathProvider(nullptr);
    for (const auto& e : std::filesystem::directory_iterator(dir.At("Errors"))) report = Testing::TempDir::Read(e.path());
    ASSERT_FALSE(report.empty());

    // The report file: one section per thread, the writer's own first.
    EXPECT_NE(report.find("Thread 1/"), std::string::npos);
    EXPECT_NE(report.find(" - Thread Id: " + std::to_string(self) + "\r\n"), std::string::npos) << report;
    for (pid_t tid : others) {
        const std::string section = Section(report, " - Thread Id: " + std::to_string(tid) + "\r\n", "Thread ");
        ASSERT_FALSE(section.empty()) << "no section of thread " << tid << ":\n" << report;
        // The function name within this thread's own section shows that its stack was walked, not
        // the caller's repeated under another id.
        EXPECT_NE(section.find("ParkedThreadBody"), std::string::npos) << section;
    }

    // The text report: "ID:" lines with each thread's own stack.
    EXPECT_NE(text.find("Showing "), std::string::npos);
    char own[64];
    std::snprintf(own, sizeof own, "ID: %08x Stack: ", static_cast<unsigned>(self));
    EXPECT_NE(text.find(own), std::string::npos) << text;
    for (pid_t tid : others) {
        char id[64];
        std::snprintf(id, sizeof id, "ID: %08x Stack: ", static_cast<unsigned>(tid));
        const std::string section = Section(text, id, "ID: ");
        ASSERT_FALSE(section.empty()) << id << " missing:\n" << text;
        EXPECT_NE(section.find("ParkedThreadBody"), std::string::npos) << section;
    }

    // Loaded modules in base order, the program's with its build id.
    std::string program;
    const std::string uuid = ProgramUuidFromReadelf(&program);
    // Placed after the thread checks, so that a machine without readelf still runs those.
    if (uuid.empty()) GTEST_SKIP() << "readelf (binutils) is missing or the program has no build id";
    std::istringstream in(text);
    unsigned long long last = 0;
    bool sorted = true, found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("DBG-MODULE<", 0) != 0) continue;
        // "DBG-MODULE<" has 11 characters, and the hexadecimal base address follows directly;
        // strtoull stops at the first character that is not a digit.
        const unsigned long long base = std::strtoull(line.c_str() + 11, nullptr, 16);
        sorted = sorted && base >= last;
        last = base;
        // The surrounding quotes make the whole path match, not a longer one that merely contains
        // it.
        if (line.find("\"" + program + "\"") != std::string::npos) {
            found = true;
            EXPECT_NE(line.find(" " + uuid + " "), std::string::npos) << line << " (readelf: " << uuid << ")";
        }
    }
    EXPECT_TRUE(found) << "no module line of " << program << ":\n" << text;
    EXPECT_TRUE(sorted) << "modules not in base-address order";
}

TEST(ReportWriters, TheThreadDumpShowsTheOtherThreadsStacksWithFlagBitZero) {
    std::string dump, own;
    pid_t others[2];
    {
        ParkedThreads parked;
        others[0] = parked.tids[0];
        others[1] = parked.tids[1];
        // The caller owns the returned text and releases it with free. A null result becomes an
        // empty string, which the section checks then report.
        char* text = System_StackCrawl::DumpThreads(1, 0, 0);
        dump = text != nullptr ? text : "";
        std::free(text);
        // Taken while the same threads are still parked, so their absence from this dump is due to
        // the flag and not to their having ended.
        text = System_StackCrawl::DumpThreads(0, 0, 0);
        own = text != nullptr ? text : "";
        std::free(text);
    }
    for (pid_t tid : others) {
        char header[64];
        // The newline closes the id, so it cannot match as the beginning of a longer one.
        std::snprintf(header, sizeof header, " 0x%08lx\n", static_cast<long>(tid));
        const std::string section = Section(dump, header, "Thread ");
        ASSERT_FALSE(section.empty()) << header << "missing:\n" << dump;
        EXPECT_NE(section.find("ParkedThreadBody"), std::string::npos) << section;
        EXPECT_EQ(own.find(header), std::string::npos) << "without bit 0 only the calling thread";
    }
}

}  // namespace
