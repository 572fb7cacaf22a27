// The whole road of one setup run, as a user on a fresh machine meets it:
// the real program bundle under Xvfb against the local platform
// (tools/standins/platform_main.cpp, a child process stopped with SIGTERM
// to get its logs). The program asks the patch service, streams and
// authenticates the agent package, starts the fake agent inside it, has it
// install the client with the install form (answered by a click on the
// landing screen's button), follows the progress and launches the client.
// Everything is checked by what the stand-ins logged and by the exit code.
//
// Variants: the first content location dead (the road goes on through the
// others); the user closing the window during a slow agent download (the
// program ends promptly, leaves no process behind, and the next run
// resumes the partial package instead of fetching it again); a package of
// a real product's size (every file extracted as its source); a second run
// on the installed machine (no download, the running agent reused); the
// self-update to a newer build of the program; and a package tampered so
// that only its signature can tell (nothing extracted, the damaged-download
// error, exit status 1); the user quitting on each screen of the road,
// the patch query's included (a quit, not an error); and an agent that
// answers the launch with 404 (sent again three times, then the launch's
// error).
#include "json/elements.h"
#include "json/reader.h"
#include "tests/support/child_process.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/private_polkit.h"
#include "tests/support/run_as_user.h"
#include "tests/support/program_bundle.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "tools/standins/bundle.h"
#include "tools/standins/fake_agent/fake_agent.h"
#include "tools/standins/patch_service.h"
#include "tools/standins/record.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "tests/support/setup_window_driver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// NAME='value' lines as standin_platform writes them ('\'' inside a value).
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(Testing::TempDir::Read(path));
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value, quoted = line.substr(equals + 1);
        for (size_t i = 0; i < quoted.size(); ++i) {
            if (quoted.compare(i, 4, "'\\''") == 0) {
                value += '\'';
                i += 3;
            } else if (quoted[i] != '\'') {
                value += quoted[i];
            }
        }
        values[line.substr(0, equals)] = value;
    }
    return values;
}

std::string ReadIfThere(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error) ? Testing::TempDir::Read(path) : std::string();
}

// A GET of a content server's log: "GET <target>[ Range: bytes=a-b]".
struct ContentGet {
    std::string target;
    bool ranged = false;
    uint64_t first = 0, last = 0;
};

std::vector<ContentGet> ReadContentLog(const std::string& path) {
    std::vector<ContentGet> gets;
    std::istringstream in(ReadIfThere(path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("GET ", 0) != 0) continue;
        ContentGet get;
        const size_t range = line.find(" Range: ");
        get.target = line.substr(4, range == std::string::npos ? std::string::npos : range - 4);
        unsigned long long a = 0, b = 0;
        if (range != std::string::npos &&
            std::sscanf(line.c_str() + range + 8, "bytes=%llu-%llu", &a, &b) == 2) {
            get.ranged = true;
            get.first = a;
            get.last = b;
        }
        gets.push_back(get);
    }
    return gets;
}

// One line of the fake agent's request log.
struct AgentCall {
    std::string method, path, token, body;
    std::string Line() const { return method + " " + path; }
};

std::vector<AgentCall> ReadAgentLog(const std::string& path) {
    std::vector<AgentCall> calls;
    std::istringstream in(ReadIfThere(path));
    for (std::string line; std::getline(in, line);) {
        json::Object entry;
        try {
            json::Reader::Read(entry, line);
        } catch (const json::Exception&) {
            continue;
        }
        auto text = [&](const char* name) {
            auto member = entry.FindMemberConst(name);
            return member == entry.end() ? std::string() : member->element.CastToString().Value();
        };
        calls.push_back(AgentCall{text("method"), text("path"), text("token"), text("body")});
    }
    return calls;
}

std::string InstallBodies(const std::vector<AgentCall>& calls) {
    std::string out;
    for (const AgentCall& call : calls) {
        if (call.path.rfind("/install", 0) == 0 && call.method == "POST") out += call.Line() + " " + call.body + "\n";
    }
    return out;
}

bool BodySays(const AgentCall& call, const std::string& member, const std::string& json) {
    std::string body = call.body;
    body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; }),
               body.end());
    return body.find("\"" + member + "\":" + json) != std::string::npos;
}

// Processes whose executable lies below `folder`, by pid.
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::error_code error;
        const std::string exe = fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error).string();
        if (!error && exe.rfind(folder + "/", 0) == 0) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// The file below `folder` whose name starts with `prefix` that process
// `pid` holds open (its log), or empty.
std::string FileHeldBy(pid_t pid, const std::string& folder, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;
        const fs::path file = fs::read_symlink(it->path(), unreadable);
        if (!unreadable && file.string().rfind(folder + "/", 0) == 0 && file.filename().string().rfind(prefix, 0) == 0)
            return file.string();
    }
    return std::string();
}

// Whether process `pid` has taken `signal` and is done with it: none
// pending, and its "Async Signal Handler" thread (the only one that takes
// the terminating signals) back waiting for the next.
bool SignalHandled(pid_t pid, int signal) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream status(ReadIfThere(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) continue;
        const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (pending & (1ull << (signal - 1))) return false;
    }
    std::error_code error;
    for (fs::directory_iterator it(base + "/task", error), end; !error && it != end; it.increment(error)) {
        if (ReadIfThere(it->path().string() + "/comm").rfind("Async Signal Ha", 0) != 0) continue;
        return ReadIfThere(it->path().string() + "/wchan") == "do_sigtimedwait";
    }
    return false;
}

// The package's ranges over all content logs: every byte from 0 to the end
// asked at least once, and how often each range was asked.
struct RangeCount {
    std::map<std::pair<uint64_t, uint64_t>, int> asked;
    bool contiguous = true;
    uint64_t end = 0;
};

RangeCount CountRanges(const std::vector<ContentGet>& gets) {
    RangeCount count;
    for (const ContentGet& get : gets) {
        if (get.ranged) ++count.asked[{get.first, get.last}];
    }
    for (const auto& [range, times] : count.asked) {
        if (range.first > count.end) count.contiguous = false;
        count.end = std::max(count.end, range.second + 1);
    }
    return count;
}

constexpr const char* kErrorPosted = "Posting exception to controller";

// The settings of a program bundle that do not depend on the platform's ports.
std::map<std::string, std::string> FolderSettings(Testing::TempDir& dir) {
    return {{"AnalyticsAccount", "UA-00000000-1"},
            {"SharedUserDataFolder", dir.At("Shared")},
            {"RedirectServiceHost", "127.0.0.1"},
            // A run as root starts the agent itself and never asks it; an
            // ordinary user's elevated restart would, so it runs what it
            // is given.
            {"ElevationHelper",
             Standins::MakeElevationHelper(dir.path(), Standins::ElevationMode::Grant).program},
            {"UrlOpener", "/bin/true"},
            {"FolderChooser", "/bin/false"}};
}

// Every regular file below `folder`, relative to it.
std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) files.insert(it->path().lexically_relative(folder).string());
    }
    return files;
}

bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    // Kept for the next call: tens of thousands of files are compared.
    static std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
    }
}

class ProgramRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testing::XvfbServer::Installed()) {
            GTEST_SKIP() << "Xvfb is missing (Debian xvfb; scripts/install-deps.sh installs it)";
        }
        if (geteuid() != 0) {
            // An ordinary user's setup run first restarts itself through the
            // elevation helper; this road is the administrator's (CI runs as root).
            GTEST_SKIP() << "the whole road runs as root (an ordinary user's run restarts elevated first)";
        }
        std::string problem;
        ASSERT_TRUE(xvfb_.Start(&problem)) << problem;
        setenv("DISPLAY", xvfb_.Name().c_str(), 1);
        // The locale decides the client's arguments.
        setenv("LANG", "en_US.UTF-8", 1);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) unsetenv(name);
    }

    void TearDown() override {
        if (platform_ && !platform_->WaitForExit(0)) StopPlatform();
        // The fake agent outlives a finished run, as an agent does.
        for (pid_t pid : ProcessesRunningFrom(dir_.path())) {
            std::shared_ptr<Platform::ChildProcess> stray = Platform::WatchProcess(pid);
            if (!stray || kill(pid, SIGTERM) != 0) continue;
            if (!stray->WaitForExit(5000)) kill(pid, SIGKILL);
        }
    }

    void StartPlatform(std::vector<std::string> flags, int seconds = 60) {
        flags.insert(flags.begin(), dir_.At("platform"));
        platform_ = Testing::StartProgram(HCY_STANDIN_PLATFORM, flags);
        ASSERT_TRUE(platform_);
        reaper_.Add(platform_);
        const std::string file = dir_.At("platform/platform.env");
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        std::error_code error;
        while (!fs::exists(file, error) && Clock::now() < deadline && !platform_->WaitForExit(0)) {
            platform_->DrainOutput(100);
        }
        ASSERT_TRUE(fs::exists(file, error)) << "the local platform did not start";
        env_ = ReadEnvFile(file);
        dir_.MakeDirectory("Shared");
        std::map<std::string, std::string> settings = FolderSettings(dir_);
        settings.insert({{"ReportIntakeHost", "127.0.0.1"},
                         {"ReportIntakePort", env_["INTAKE_PORT"]},
                         {"ReportIntakePath", env_["INTAKE_PATH"]},
                         {"AnalyticsHost", env_["PIXEL_HOST"]},
                         {"PatchServiceHost", "127.0.0.1"},
                         {"PackageVerificationKey", env_["PACKAGE_VERIFICATION_KEY"]}});
        for (const auto& [key, value] : settingOverrides_) settings[key] = value;
        bundle_ = Testing::MakeProgramBundle(HCY_PROGRAM_BUNDLE, dir_.path(), settings,
                                             Testing::UniqueBundleName("Cardhaven Setup"));
        // The platform's error reporter where a run looks first, inside
        // the bundle: the runs have the crash handler an installation has.
        Standins::BundleSpec reporter;
        reporter.name = "Valdrex Error";
        reporter_ = Standins::MakeBundle(dir_.MakeDirectory("reporter"), reporter);
        const std::string inside = bundle_ + "/Contents/MacOS/" + reporter.name + ".app";
        fs::rename(reporter_.path, inside, error);
        ASSERT_FALSE(error) << inside << ": " << error.message();
        reporter_.path = inside;
    }

    // SIGTERM makes the platform write its request logs, then it exits.
    void StopPlatform() {
        platform_->Signal(SIGTERM);
        EXPECT_TRUE(platform_->WaitForExit(20000)) << "the local platform did not stop";
    }
    std::string PlatformLog(const std::string& name) { return dir_.At("platform/logs/" + name); }

    // Starts one run of the program; its log is the file it makes. Empty
    // `patchUrl`: the platform's patch service.
    void StartProgram(const std::string& patchUrl = "") {
        logsBefore_ = LogFiles();
        log_.clear();
        said_.clear();
        std::vector<std::string> arguments = asUser_;
        const std::vector<std::string> own = Arguments(patchUrl);
        if (!asUser_.empty()) arguments.push_back(Testing::BundleExecutable(bundle_));
        arguments.insert(arguments.end(), own.begin(), own.end());
        program_ = Testing::StartProgram(asUser_.empty() ? Testing::BundleExecutable(bundle_) : kSetpriv, arguments,
                                         Platform::ChildOutput::Pipe);
        ASSERT_TRUE(program_);
        reaper_.Add(program_);
        window_ = std::make_unique<Testing::SetupWindowDriver>(xvfb_.Name(), bundle_ + "/Contents/Resources");
        ASSERT_TRUE(window_->Connected());
    }

    // The patch service's address and, unless a test runs with the
    // default folders, the platform and setup folders.
    std::vector<std::string> Arguments(const std::string& patchUrl) {
        std::vector<std::string> arguments = {"--patchurl=" + (patchUrl.empty() ? env_["PATCH_URL"] : patchUrl)};
        if (defaultFolders_) return arguments;
        arguments.push_back("--hcydir=" + dir_.At("Halcyra"));
        arguments.push_back("--setupdir=" + setupDir_);
        return arguments;
    }

    // The program's logs, in the product's folder below the setup folder.
    std::set<std::string> LogFiles() {
        std::set<std::string> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(setupDir_, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("halcyra-setup", 0) == 0) files.insert(it->path().string());
        }
        return files;
    }

    // Reads this run's log: the one the program holds open, before it
    // restarted (the copy it starts makes its own log, maybe between two
    // looks, as a loaded machine shows); once it has ended, or after the
    // restart, the newest log file that was not there before.
    void RefreshLog() {
        if (logFile_.empty() || logsBefore_.count(logFile_) != 0) {
            logFile_.clear();
            if (!followRestart_) logFile_ = FileHeldBy(program_->Pid(), setupDir_, "halcyra-setup");
            if (logFile_.empty() && (followRestart_ || program_->WaitForExit(0))) {
                for (const std::string& file : LogFiles()) {
                    if (logsBefore_.count(file) == 0) logFile_ = file;
                }
            }
        }
        if (!logFile_.empty()) log_ = Testing::TempDir::Read(logFile_);
    }

    // The program the next logs come from is one the first restarted.
    void FollowRestart() {
        followRestart_ = true;
        // It may have started its log already: only the first one's is old.
        logsBefore_.insert(logFile_);
        logFile_.clear();
        log_.clear();
        window_ = std::make_unique<Testing::SetupWindowDriver>(xvfb_.Name(), bundle_ + "/Contents/Resources");
    }

    // Waits until this run's log holds `text` (false when the program ends,
    // shows its error screen or `seconds` pass first).
    bool WaitForLog(const std::string& text, int seconds, bool endOnError = true) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            RefreshLog();
            if (log_.find(text) != std::string::npos) return true;
            if (endOnError && log_.find(kErrorPosted) != std::string::npos) return false;
            if (Clock::now() > deadline || (!followRestart_ && program_->WaitForExit(0))) return false;
            if (!program_->ReadOutput(&said_, 1 << 20, 100)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The user reads the landing screen and clicks its install button; a
    // click the screen has not taken yet (still being laid out) is repeated.
    void AnswerInstallForm(int seconds = 90) {
        ASSERT_TRUE(WaitForLog("Active screen changed: splash", seconds)) << "no landing screen; " << Said();
        bool clicked = false;
        for (int attempt = 0; attempt < 5 && !clicked; ++attempt) {
            ASSERT_TRUE(window_->Click("splash", "install_button")) << "no window or no button; " << Said();
            clicked = WaitForLog("Active screen changed: install", 5);
        }
        ASSERT_TRUE(clicked) << "the install button did not start the install; " << Said();
    }

    // The user closes the window, once it is there: a screen is logged as
    // shown a moment before a loaded X server has mapped the window.
    bool CloseWindow(int seconds = 60) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (window_->Find() == 0 && Clock::now() < deadline && !program_->WaitForExit(0)) {
            if (!program_->ReadOutput(&said_, 1 << 20, 100)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return window_->Close();
    }

    // Waits for the end of the run; its exit status.
    int WaitForExit(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!program_->WaitForExit(0) && Clock::now() < deadline) program_->ReadOutput(&said_, 1 << 20, 100);
        if (!program_->WaitForExit(0)) {
            ADD_FAILURE() << "the program did not end; " << Said();
            return -1;
        }
        // A program it restarted holds the same output open: read what is
        // there, not until the end.
        const auto drained = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < drained && program_->ReadOutput(&said_, 1 << 20, 10)) {
        }
        RefreshLog();
        return program_->ExitStatus();
    }

    std::string Said() { return "the program said:\n" + said_ + "\nits log:\n" + log_; }

    // The error reports the intake took so far.
    size_t ErrorReports() {
        std::istringstream in(ReadIfThere(PlatformLog("intake.log")));
        size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"type\":\"HCY.BI.BootstrapperError\"") != std::string::npos) ++count;
        }
        return count;
    }

    // The client's run records once there are `count` of them, or what is
    // there after `seconds`: the agent answers as soon as it has started
    // the client, which records its run on its own, maybe after this
    // program has ended.
    std::vector<Standins::RecordedRun> ClientRuns(size_t count, int seconds = 30) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::vector<Standins::RecordedRun> runs = Standins::ReadRuns(env_["CLIENT_RUNS"]);
            if (runs.size() >= count || Clock::now() > deadline) return runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // What the agent's log says of its client starts.
    std::string ClientStarts() {
        std::istringstream in(ReadIfThere(env_["AGENT_REQUESTS"]));
        std::string out = "the agent's client starts:";
        for (std::string line; std::getline(in, line);) {
            if (line.find("{\"client_") == 0) out += " " + line;
        }
        return out;
    }

    // Waits until no process runs from `folder` (a program this run started
    // and that is not our child).
    bool WaitUntilNoneRunsFrom(const std::string& folder, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!ProcessesRunningFrom(folder).empty()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    // The tree below `folder` is root's alone: no group or other write, and
    // the agent's own data (the package's files all come executable) not
    // made executable.
    void ExpectRootsAlone(const std::string& folder) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            struct stat st;
            ASSERT_EQ(lstat(it->path().c_str(), &st), 0) << it->path();
            EXPECT_EQ(st.st_mode & 022, 0u) << it->path() << " is writable by others than root";
            if (it->path().filename() == "Agent.dat") {
                EXPECT_EQ(st.st_mode & 0111, 0u) << it->path() << " became executable";
            }
        }
    }

    // The program's logs stay data: never executable, never writable by
    // other users (the group's share at most).
    void ExpectLogsAreData() {
        const std::set<std::string> logs = LogFiles();
        ASSERT_FALSE(logs.empty());
        for (const std::string& log : logs) {
            struct stat st;
            ASSERT_EQ(lstat(log.c_str(), &st), 0) << log;
            EXPECT_EQ(st.st_mode & 0113, 0u) << log << " has mode " << std::oct << (st.st_mode & 07777);
        }
    }

    // What the stand-ins logged of one whole successful road.
    void ExpectTheWholeRoad(size_t programRuns = 1) {
        // One version query a run, about this product's setup and the agent.
        const std::string patchLog = ReadIfThere(PlatformLog("patch.log"));
        ASSERT_EQ(patchLog.rfind("POST ", 0), 0u) << patchLog;
        size_t queries = 0;
        for (size_t at = 0; (at = patchLog.find("POST ", at)) != std::string::npos; at += 5) ++queries;
        EXPECT_EQ(queries, programRuns) << patchLog;
        Standins::LoggedRequest query;
        query.method = "POST";
        query.body = patchLog.substr(patchLog.find('\n') + 1);
        bool agentAsked = false, setupAsked = false;
        for (const auto& record : Standins::PatchService::QueriedRecords(query)) {
            ASSERT_GE(record.size(), 2u);
            agentAsked |= record[0] == "Agnt" && record[1] == "Mac";
            setupAsked |= record[0] == "VCVR" && record[1] == "Mac";
        }
        EXPECT_TRUE(agentAsked && setupAsked) << patchLog;

        // The agent package: its manifest, then its ranges, start to end.
        std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
        const auto second = ReadContentLog(PlatformLog("content-2.log"));
        gets.insert(gets.end(), second.begin(), second.end());
        const std::string manifest = env_["AGENT_MANIFEST_URL"].substr(env_["CONTENT_URL_1"].size() - 1);
        EXPECT_TRUE(std::any_of(gets.begin(), gets.end(),
                                [&](const ContentGet& get) { return !get.ranged && get.target == manifest; }))
            << "no GET of the agent manifest " << manifest;
        const RangeCount ranges = CountRanges(gets);
        ASSERT_FALSE(ranges.asked.empty());
        EXPECT_TRUE(ranges.contiguous) << "the ranges fetched leave a gap";
        std::string remote;
        for (const ContentGet& get : gets) {
            if (get.ranged) remote = get.target;
        }
        std::error_code error;
        EXPECT_EQ(ranges.end, fs::file_size(dir_.At("platform/content") + remote, error)) << remote;

        // The agent's requests, in this order among the others.
        const auto calls = ReadAgentLog(env_["AGENT_REQUESTS"]);
        std::vector<std::string> lines;
        for (const AgentCall& call : calls) lines.push_back(call.Line());
        const std::vector<std::pair<std::string, std::function<bool(const AgentCall&)>>> road = {
            {"the probe", [](const AgentCall& c) { return c.Line() == "GET /agent" && c.token == "absent"; }},
            {"POST /install", [](const AgentCall& c) { return c.Line() == "POST /install"; }},
            // The offered folder kept: the answer confirms without naming it.
            {"the confirmed form answer",
             [](const AgentCall& c) {
                 return c.Line() == "POST /install/halcyra" && BodySays(c, "finalized", "true");
             }},
            {"a progress poll", [](const AgentCall& c) { return c.Line() == "GET /install/halcyra"; }},
            {"POST /gamesession", [](const AgentCall& c) { return c.Line() == "POST /gamesession"; }},
        };
        size_t at = 0;
        for (const auto& [what, matches] : road) {
            while (at < calls.size() && !matches(calls[at])) ++at;
            ASSERT_LT(at, calls.size()) << what << " missing, in order, among: " << ::testing::PrintToString(lines)
                                        << "; the install requests: " << InstallBodies(calls);
            ++at;
        }
        // Without an answer the form would only be sent again unconfirmed.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const AgentCall& c) { return BodySays(c, "finalized", "true"); }),
                  1);

        // The client, started by the agent with the program's command line.
        const auto runs = ClientRuns(1);
        ASSERT_EQ(runs.size(), 1u) << "the client was started " << runs.size() << " times; " << ClientStarts();
        // Cardhaven's retail edition shares the product key "cv_beta".
        const std::vector<std::string> expected = {
            "--install", "--game=cv_beta", "--installlocale=enUS", "--installregion=US", "--torrentinstall",
            "--setlanguage=enUS", "--setregion=US"};
        EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()), expected);

        // The session's reports, decoded by the intake.
        const std::string reports = ReadIfThere(PlatformLog("intake.log"));
        for (const char* step : {"setup-start", "install-agent", "install-landing", "install-hcy", "setup-stop"}) {
            EXPECT_NE(reports.find(step), std::string::npos) << step << " not reported: " << reports;
        }

        // The bar as the window showed it: never back, the last step full.
        std::vector<int> shown;
        const std::string marker = "Progress bar: ";
        for (size_t at = 0; (at = log_.find(marker, at)) != std::string::npos; at += marker.size()) {
            shown.push_back(std::atoi(log_.c_str() + at + marker.size()));
        }
        ASSERT_GE(shown.size(), 2u) << "the bar's steps are not in the log";
        for (size_t i = 1; i < shown.size(); ++i) {
            EXPECT_GE(shown[i], shown[i - 1]) << "the bar went back: " << ::testing::PrintToString(shown);
        }
        EXPECT_EQ(shown.back(), 100) << "the last step did not end full: " << ::testing::PrintToString(shown);
    }

    Testing::XvfbServer xvfb_;  // first: it goes last
    Testing::TempDir dir_{"hcy-road"};
    Testing::ChildReaper reaper_;
    std::shared_ptr<Platform::ChildProcess> platform_;
    std::shared_ptr<Platform::ChildProcess> program_;
    std::unique_ptr<Testing::SetupWindowDriver> window_;
    std::map<std::string, std::string> env_;
    std::string bundle_;
    Standins::Bundle reporter_;  // the error reporter inside bundle_
    std::set<std::string> logsBefore_;
    std::string logFile_, log_, said_;
    bool followRestart_ = false;
    // The setup folder the runs are given (their logs lie below it).
    std::string setupDir_ = dir_.At("Setup");
    // Settings that replace the road's own.
    std::map<std::string, std::string> settingOverrides_;
    // No folder options: the platform folder is the shared folder's.
    bool defaultFolders_ = false;
    // setpriv's arguments that start the program as another user; empty: as root.
    std::vector<std::string> asUser_;
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
};

TEST_F(ProgramRoad, FreshMachineInstallsAndLaunchesTheClient) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("the road took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    const RangeCount ranges = CountRanges(ReadContentLog(PlatformLog("content-1.log")));
    for (const auto& [range, times] : ranges.asked) EXPECT_EQ(times, 1) << range.first << "-" << range.second;
}

// An ordinary user's setup on a machine whose polkit grants the setup's
// own action to that user (scripts/polkit-grant.sh, as the README says):
// the first copy restarts itself through the real pkexec, the elevated
// copy runs the whole road with the user's display and starts the agent
// as the user, and the first copy ends with its status. The bus and
// polkitd are the test's own, in its own mount namespace; the user is a
// second user of the machine (nobody), whom the programs are started as.
TEST_F(ProgramRoad, AnOrdinaryUsersSetupRestartsThroughRealPkexecAndRunsTheRoad) {
    if (!Testing::InOwnMountNamespace()) {
        const std::string missing = Testing::PrivatePolkit::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    Testing::PrivatePolkit polkit;
    std::string problem;
    ASSERT_TRUE(polkit.StartBus(dir_, &problem)) << problem;
    // The setup is root's in folders only root may change, as the action
    // needs; what the user's programs write is theirs.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.MakeDirectory("Shared").c_str(), 01777), 0);
    const std::string platform = dir_.MakeDirectory("platform");
    ASSERT_EQ(chown(platform.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    settingOverrides_ = {{"ElevationHelper", "pkexec"}};
    defaultFolders_ = true;
    setupDir_ = dir_.At("Shared/Halcyra/Setup");
    {
        Testing::ActingForUser user(Testing::kNobodyUid);  // what this process starts runs as nobody
        ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    }
    std::string said;
    ASSERT_EQ(Testing::RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", Testing::BundleExecutable(bundle_), "nobody"}, &said), 0)
        << said;
    ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;
    {
        Testing::ActingForUser user(Testing::kNobodyUid);
        ASSERT_NO_FATAL_FAILURE(StartProgram());
    }
    ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 60)) << Said();
    EXPECT_NE(log_.find("elevate=1"), std::string::npos) << Said();
    const std::string firstLog = logFile_;
    FollowRestart();
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Halcyra launched successfully.", 120)) << Said();
    EXPECT_EQ(WaitForExit(60), 0) << "the first copy ends with the elevated copy's status; " << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    // The road's log is the elevated copy's, not the first copy's.
    EXPECT_NE(logFile_, firstLog);
    const auto agents = Standins::ReadRuns(env_["AGENT_RUNS"]);
    ASSERT_FALSE(agents.empty());
    EXPECT_EQ(agents[0].euid, static_cast<long>(Testing::kNobodyUid)) << "the agent runs as the user";
}

TEST_F(ProgramRoad, FirstContentLocationDeadFailsOverToTheNext) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--first-content-dead"}));
    ASSERT_FALSE(env_["CONTENT_DEAD_URL"].empty());
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    // The dead location listed first takes nothing away: the ranges it would
    // have served came from the live servers, both of them at work.
    for (const char* log : {"content-1.log", "content-2.log"}) {
        const auto gets = ReadContentLog(PlatformLog(log));
        EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [](const ContentGet& get) { return get.ranged; })) << log;
    }
}

TEST_F(ProgramRoad, QuittingDuringTheDownloadEndsPromptlyAndTheNextRunResumes) {
    // A rate that gives the agent package some six seconds whatever the
    // build (it packs the fake agent, which compresses to about a third).
    std::error_code error;
    const uintmax_t agent = fs::file_size(Standins::FakeAgentProgramPath(), error);
    ASSERT_FALSE(error) << Standins::FakeAgentProgramPath();
    const uintmax_t rate = std::max<uintmax_t>(20000, agent / 20);
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--content-rate", std::to_string(rate)}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Downloading and extracting archive. mfil=" + env_["AGENT_MANIFEST_URL"], 60)) << Said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_FALSE(program_->WaitForExit(0)) << Said();
    const pid_t first = program_->Pid();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    const auto closed = Clock::now();
    EXPECT_EQ(WaitForExit(30), 0) << Said();
    const auto ending = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    std::printf("the program ended %lld ms after its window was closed\n", static_cast<long long>(ending.count()));
    EXPECT_LT(ending, std::chrono::seconds(10)) << "the program took long to end after the close";
    EXPECT_EQ(log_.find("Extracting from archive"), std::string::npos) << "the package came whole before the quit";
    // Nothing of the run is left: no agent was started, no child remains.
    EXPECT_TRUE(ProcessesRunningFrom(dir_.path()).empty());
    EXPECT_TRUE(Standins::ReadRuns(env_["AGENT_RUNS"]).empty());
    EXPECT_NE(kill(first, 0), 0) << "the first run's process is still there";
    EXPECT_TRUE(Testing::TempDir::Exists(dir_.At("Halcyra/Agent/SetupOSX.vlq"))) << "the partial package is gone";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    StopPlatform();
    ExpectTheWholeRoad(2);
    // What the first run got is not asked again: the package's first range
    // once, and no range more than twice: the ones in flight at the quit
    // (six runs read ahead) and the one on its way to the partial file.
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    EXPECT_EQ(ranges.asked.begin()->first.first, 0u);
    // A package of a few blocks (a build without sanitizers packs a small
    // fake agent) has none finished within the first run's second and a
    // half, at any rate that leaves time to quit: the ranges show nothing.
    if (ranges.asked.size() < 6) {
        std::printf("the agent package has %zu blocks: too few to see the resume in its ranges\n",
                    ranges.asked.size());
        return;
    }
    EXPECT_EQ(ranges.asked.begin()->second, 1) << "the second run fetched the package again from its start";
    int again = 0;
    for (const auto& [range, times] : ranges.asked) again += times - 1;
    EXPECT_LE(again, 7) << "ranges fetched again by the second run";
}

// With the crash handler an installation has, a SIGTERM from another
// process while the program runs on is ignored: the download goes on to
// the extraction. A stop that sends it again ends the run at once (the
// signal's default action), with the staging of the extraction left; the
// next run removes it and finishes the road. No crash report is made.
TEST_F(ProgramRoad, AFirstSigtermIsIgnoredAndTheNextEndsTheRunWhoseStagingTheNextRunRemoves) {
    // A package that takes its time to come and to extract.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--content-rate", "1000000", "--agent-payload", "200,30000000"}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Crash reporter found at: " + reporter_.path, 60)) << Said();
    ASSERT_TRUE(WaitForLog("Downloading and extracting archive. mfil=" + env_["AGENT_MANIFEST_URL"], 60)) << Said();
    ASSERT_EQ(log_.find("Extracting file: "), std::string::npos) << "the download is over already; " << Said();
    ASSERT_TRUE(program_->Signal(SIGTERM));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!SignalHandled(program_->Pid(), SIGTERM) && Clock::now() < deadline && !program_->WaitForExit(0)) {
        program_->ReadOutput(&said_, 1 << 20, 20);
    }
    ASSERT_FALSE(program_->WaitForExit(0)) << "the first SIGTERM ended the run; " << Said();
    ASSERT_TRUE(SignalHandled(program_->Pid(), SIGTERM)) << "the SIGTERM was never taken";
    // It goes on: the package comes whole and its files are staged.
    ASSERT_TRUE(WaitForLog("Extracting file: Payload\\", 120)) << Said();
    const std::string agent = dir_.At("Halcyra/Agent");
    auto staged = [&] {
        for (const std::string& name : FilesBelow(agent)) {
            if (name.find(".temp/") != std::string::npos) return true;
        }
        return false;
    };
    while (!staged() && Clock::now() < deadline && !program_->WaitForExit(0)) program_->ReadOutput(&said_, 1 << 20, 20);
    ASSERT_TRUE(staged()) << "nothing staged; " << Said();
    // The stop: SIGTERM, and again.
    ASSERT_TRUE(program_->Signal(SIGTERM));
    program_->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(30), 128 + SIGTERM) << Said();
    EXPECT_EQ(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    EXPECT_TRUE(staged()) << "the extraction was over before the stop";
    EXPECT_TRUE(reporter_.Runs().empty()) << "the error reporter was started";
    EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Errors"))) << "a crash report was written";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    for (const std::string& name : FilesBelow(agent)) {
        EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".trash"), std::string::npos) << name;
    }
    EXPECT_EQ(FilesBelow(agent + "/Payload"), FilesBelow(env_["AGENT_PAYLOAD"]));
    StopPlatform();
}

TEST_F(ProgramRoad, QuittingOnAnyScreenEndsTheRunAsAQuit) {
    // The client stays unknown to the agent, so that each run comes to the
    // landing screen, and its install never gets further (its progress
    // polls answer nothing new), so that its screen stays until the quit.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--agent-rules", R"([{"method": "GET", "path": "/game/halcyra", "status": 404},
                                                                {"method": "GET", "path": "/install/halcyra", "body": {}}])"}));
    // A patch service that takes the query and never answers.
    Standins::PatchService silent;
    silent.ScriptFailures(std::vector<Standins::PatchService::Failure>(10, Standins::PatchService::Failure::Stall));
    struct Step {
        const char* screen;
        std::function<void()> reach;  // starts a run and brings it to the screen
    };
    const std::vector<Step> steps = {
        {"the patch query",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram(silent.Url()));
             ASSERT_TRUE(WaitForLog("Active screen changed: bootstrap", 60)) << Said();
             const auto deadline = Clock::now() + std::chrono::seconds(60);
             while (silent.Requests().empty() && Clock::now() < deadline && !program_->WaitForExit(0))
                 program_->ReadOutput(&said_, 1 << 20, 100);
             ASSERT_EQ(silent.Requests().size(), 1u) << "no query; " << Said();
         }},
        {"the landing screen",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram());
             ASSERT_TRUE(WaitForLog("Active screen changed: splash", 90)) << Said();
         }},
        {"the install's progress",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram());
             ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.screen);
        const size_t reportsBefore = ErrorReports();
        ASSERT_NO_FATAL_FAILURE(step.reach());
        ASSERT_FALSE(program_->WaitForExit(0)) << Said();
        ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
        EXPECT_EQ(WaitForExit(30), 0) << Said();
        EXPECT_NE(log_.find("The user has asked bootstrapper to quit"), std::string::npos) << Said();
        EXPECT_EQ(log_.find(kErrorPosted), std::string::npos) << Said();
        EXPECT_EQ(log_.find("Active screen changed: error"), std::string::npos) << Said();
        EXPECT_EQ(ErrorReports(), reportsBefore) << ReadIfThere(PlatformLog("intake.log"));
    }
    EXPECT_TRUE(Standins::ReadRuns(env_["CLIENT_RUNS"]).empty()) << "the client was started";
    StopPlatform();
}

TEST_F(ProgramRoad, ALaunchTheAgentAnswersWith404IsSentAgainThenFails) {
    ASSERT_NO_FATAL_FAILURE(
        StartPlatform({"--agent-rules", R"([{"method": "POST", "path": "/gamesession", "status": 404}])"}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Failed to launch Halcyra via agent: 2400", 120, false)) << Said();
    ASSERT_TRUE(WaitForLog("Active screen changed: error", 60, false)) << Said();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    EXPECT_EQ(WaitForExit(30), 1) << Said();
    StopPlatform();
    // Each launch: the POST, then three more after its 404s, then no more.
    const auto calls = ReadAgentLog(env_["AGENT_REQUESTS"]);
    const auto launches = std::count_if(calls.begin(), calls.end(),
                                        [](const AgentCall& c) { return c.Line() == "POST /gamesession"; });
    size_t failures = 0;
    for (size_t at = 0; (at = log_.find("Failed to launch Halcyra via agent: 2400", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_GE(failures, 1u);
    EXPECT_EQ(static_cast<size_t>(launches), 4 * failures) << Said();
    EXPECT_TRUE(Standins::ReadRuns(env_["CLIENT_RUNS"]).empty()) << "the client was started";
}

}  // namespace

namespace {

// A package of a real product's size: 20,000 files, 300 MB (from empty to
// 40 MB, deep folders, long and non-ASCII names), streamed block by block,
// authenticated and extracted; every file arrives as its source.
TEST_F(ProgramRoad, ALargePackageArrivesWholeFileForFile) {
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--agent-payload", "20000,300000000"}, 600));
    const std::string source = env_["AGENT_PAYLOAD"];
    ASSERT_FALSE(source.empty());
    const auto ready = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm(600));
    EXPECT_EQ(WaitForExit(240), 0) << Said();
    const auto ended = Clock::now();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    StopPlatform();
    ExpectTheWholeRoad();

    const std::string extracted = dir_.At("Halcyra/Agent/Payload");
    const std::set<std::string> sources = FilesBelow(source);
    ASSERT_EQ(sources.size(), 20000u);
    const std::set<std::string> arrived = FilesBelow(extracted);
    EXPECT_EQ(arrived.size(), sources.size());
    uint64_t bytes = 0, largest = 0;
    size_t differing = 0, empty = 0, nonAscii = 0, deep = 0;
    for (const std::string& name : sources) {
        const std::string from = source + "/" + name, to = extracted + "/" + name;
        std::error_code error;
        const uint64_t size = fs::file_size(from, error);
        bytes += size;
        largest = std::max(largest, size);
        empty += size == 0;
        nonAscii += std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
        deep += std::count(name.begin(), name.end(), '/') >= 8;
        if (arrived.count(name) == 0 || !SameBytes(from, to)) {
            if (++differing <= 5) ADD_FAILURE() << name << " did not arrive as its source";
        }
    }
    EXPECT_EQ(differing, 0u);
    // What the package was made of.
    EXPECT_GE(bytes, 300000000u);
    EXPECT_EQ(largest, 40000000u);
    EXPECT_GT(empty, 0u);
    EXPECT_GT(nonAscii, 1000u);
    EXPECT_GT(deep, 100u);
    // Nothing half moved, the package gone.
    for (const std::string& name : FilesBelow(dir_.At("Halcyra/Agent"))) {
        EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".trash"), std::string::npos) << name;
    }
    EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Halcyra/Agent/SetupOSX.vlq")));
    std::printf("the platform made the package in %lld s, the road took %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ready - start).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ended - ready).count()));
}

// The machine is installed: the next run asks the patch service, finds the
// agent in place (no package request), reuses the running agent and has it
// launch the client.
TEST_F(ProgramRoad, ASecondRunUsesTheInstalledAgent) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_EQ(WaitForExit(120), 0) << Said();
    ASSERT_EQ(Standins::ReadRuns(env_["AGENT_RUNS"]).size(), 1u);
    const std::vector<pid_t> agents = ProcessesRunningFrom(dir_.At("Halcyra/Agent"));
    ASSERT_EQ(agents.size(), 1u) << "the agent is not running after the first run";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    EXPECT_EQ(log_.find("Agent is missing"), std::string::npos) << Said();
    EXPECT_EQ(log_.find("Downloading and extracting archive"), std::string::npos) << Said();
    // The agent of the first run, still the same process.
    EXPECT_EQ(Standins::ReadRuns(env_["AGENT_RUNS"]).size(), 1u);
    EXPECT_EQ(ProcessesRunningFrom(dir_.At("Halcyra/Agent")), agents);
    EXPECT_EQ(ClientRuns(2).size(), 2u) << ClientStarts();
    StopPlatform();

    // Two version queries; the package's ranges and its manifest asked by
    // the first run only.
    const std::string patchLog = ReadIfThere(PlatformLog("patch.log"));
    size_t queries = 0;
    for (size_t at = 0; (at = patchLog.find("POST ", at)) != std::string::npos; at += 5) ++queries;
    EXPECT_EQ(queries, 2u) << patchLog;
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const std::string manifest = env_["AGENT_MANIFEST_URL"].substr(env_["CONTENT_URL_1"].size() - 1);
    EXPECT_EQ(std::count_if(gets.begin(), gets.end(),
                            [&](const ContentGet& get) { return !get.ranged && get.target == manifest; }),
              1);
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    for (const auto& [range, times] : ranges.asked) EXPECT_EQ(times, 1) << range.first << "-" << range.second;
}

// Run after run as root on the shared folder's platform tree, as an
// administrator meets it: the permission check leaves the installed tree
// root's alone (only root may change what root starts, and data files
// never become programs), so every later run finds the agent it may start
// and has it launch the client.
TEST_F(ProgramRoad, RunsInARowAsRootEachLaunchTheClient) {
    defaultFolders_ = true;
    setupDir_ = dir_.At("Shared/Halcyra/Setup");
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_EQ(WaitForExit(120), 0) << Said();
    for (size_t run = 2; run <= 3; ++run) {
        const std::string agent = dir_.At("Shared/Halcyra/Agent");
        if (run == 3) {
            // The agent gone, as after a restart of the machine: this run
            // starts it again from the installed tree (a fresh fake agent
            // knows no client, so it asks for the install form again).
            for (pid_t pid : ProcessesRunningFrom(agent)) kill(pid, SIGTERM);
            ASSERT_TRUE(WaitUntilNoneRunsFrom(agent, 30));
        }
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        if (run == 3) {
            ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
        }
        EXPECT_EQ(WaitForExit(120), 0) << "run " << run << "; " << Said();
        EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << "run " << run << "; " << Said();
        EXPECT_EQ(ClientRuns(run).size(), run) << ClientStarts();
        ExpectRootsAlone(agent);
        ExpectLogsAreData();
    }
    StopPlatform();
}

// The same for an ordinary user, through the elevation helper (installed
// set-user-ID root, as pkexec is): each run asks for the rights, and the
// elevated copy builds and repairs the user's tree in the shared folder,
// hands the folders it makes there to the user and starts the agent as
// them; run after run, each launches the client.
TEST_F(ProgramRoad, RunsInARowAsAnOrdinaryUserThroughTheElevationHelper) {
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian util-linux)";
    constexpr uid_t kUser = Testing::kNobodyUid;
    defaultFolders_ = true;
    setupDir_ = dir_.At("Shared/Halcyra/Setup");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string home = dir_.MakeDirectory("home");
    ASSERT_EQ(chown(home.c_str(), kUser, Testing::kNobodyGid), 0);
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_EQ(chmod(dir_.At("Shared").c_str(), 01777), 0);
    // The agent and the client run as the user: they start the platform's
    // client and write its records there.
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir_.At("platform"), error), end; !error && it != end;
         it.increment(error)) {
        fs::permissions(it->path(), fs::perms::all, fs::perm_options::add, error);
    }
    fs::permissions(dir_.At("platform"), fs::perms::all, fs::perm_options::add, error);
    const std::string helper = dir_.At("standin-elevate");
    ASSERT_EQ(chmod(helper.c_str(), 04755), 0);
    asUser_ = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(Testing::kNobodyGid),
               "--clear-groups", "--", "/usr/bin/env", "HOME=" + home};
    for (size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 60)) << Said();
        FollowRestart();
        ASSERT_TRUE(WaitForLog("Running as admin", 60)) << "no elevated copy; " << Said();
        if (run == 1) {
            ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
        }
        EXPECT_EQ(WaitForExit(120), 0) << Said();
        EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
        EXPECT_EQ(ClientRuns(run).size(), run) << ClientStarts();
        ExpectLogsAreData();
    }
    EXPECT_EQ(Standins::ReadRuns(dir_.At("standin-elevate.runs")).size(), 3u);
    StopPlatform();
    // The folders the elevated copies made in the user's folder are the user's.
    struct stat st;
    ASSERT_EQ(lstat(dir_.At("Shared/Halcyra").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    ASSERT_EQ(lstat(dir_.At("Shared/Halcyra/Agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

// An older setup finds a newer build announced: it streams and
// authenticates the setup package, extracts the newer program (the same
// sources built as build HCY_NEWER_PROGRAM_BUILD) and restarts into it,
// which says its own compiled build and goes on with the road.
TEST_F(ProgramRoad, SelfUpdateRestartsIntoTheNewerBuild) {
    // The default setup folder below the platform folder, the download
    // base whose relative path the setup package is published under.
    setupDir_ = dir_.At("Halcyra/Setup");
    const std::string newer = Testing::MakeProgramBundle(HCY_NEWER_PROGRAM_BUNDLE, dir_.MakeDirectory("newer"),
                                                         FolderSettings(dir_), "Cardhaven Setup.app");
    // Packing the newer program (a sanitizer build of 120 MB) takes the
    // platform most of a minute on a busy machine.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--selfupdate", "--program", newer}, 240));
    const std::string newerBuild = std::to_string(HCY_NEWER_PROGRAM_BUILD);
    ASSERT_EQ(env_["SETUP_BUILD"], newerBuild);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 120)) << Said();
    const std::string older = log_;
    EXPECT_EQ(WaitForExit(60), 0) << Said();
    EXPECT_NE(older.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << older;

    // The restarted program: the installed newer setup.
    const std::string installed = setupDir_ + "/cv_beta/Cardhaven Setup.app";
    ASSERT_TRUE(SameBytes(installed + "/Contents/MacOS/Cardhaven Setup",
                          newer + "/Contents/MacOS/Cardhaven Setup"));
    FollowRestart();
    ASSERT_TRUE(WaitForLog("Halcyra Setup 1.10.2." + newerBuild + " started. ", 60))
        << "the restarted program does not say its own build; " << Said();
    EXPECT_NE(log_.find("Running from: " + installed), std::string::npos) << Said();
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Halcyra launched successfully.", 120)) << Said();
    EXPECT_TRUE(WaitUntilNoneRunsFrom(setupDir_, 60)) << "the restarted program did not end";
    EXPECT_EQ(ClientRuns(1).size(), 1u) << ClientStarts();
    StopPlatform();
    // Both programs reported, each with its own build.
    const std::string reports = ReadIfThere(PlatformLog("intake.log"));
    EXPECT_NE(reports.find("\"bootstrapper_version\":2254"), std::string::npos) << reports;
    EXPECT_NE(reports.find("\"bootstrapper_version\":" + newerBuild), std::string::npos) << reports;
}

}  // namespace

namespace {

// The agent package's remote copy with one block and its digest replaced:
// every block passes its digest check, only the archive's signature can
// tell. The package is fetched again after a pause, never extracted, and
// the run ends on the damaged-download error with exit status 1.
TEST_F(ProgramRoad, ATamperedPackageIsNeverExtracted) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    const std::string remote = dir_.At("platform/content/data/SetupOSX.vlq");
    std::string copy = ReadIfThere(remote);
    constexpr size_t kBlock = 65536, kStride = kBlock + 32;
    const size_t blocks = (copy.size() + kStride - 1) / kStride;
    ASSERT_GE(blocks, 4u) << remote;
    const size_t at = blocks / 2 * kStride;
    for (size_t i = at; i < at + kBlock; ++i) copy[i] = static_cast<char>(copy[i] ^ 0xA5);
    const Valdrex::Hash::MD5Value digest = Valdrex::Hash::MD5Digest(copy.data() + at, kBlock);
    char text[33];
    ASSERT_TRUE(Valdrex::Hex::FromDigest(digest.data(), text, sizeof text));
    copy.replace(at + kBlock, 32, text, 32);
    {
        std::ofstream out(remote, std::ios::binary | std::ios::trunc);
        out << copy;
        ASSERT_TRUE(out.flush());
    }

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Active screen changed: error", 120, false)) << Said();
    // The damaged-download error (83), after the retries, naming the
    // package, the server and the check that failed.
    EXPECT_NE(log_.find("VDXHLCBTS00000053"), std::string::npos) << Said();
    EXPECT_NE(log_.find("check=signature"), std::string::npos) << Said();
    EXPECT_NE(log_.find("mfil=" + env_["AGENT_MANIFEST_URL"]), std::string::npos) << Said();
    EXPECT_NE(log_.find("Downloading the package again"), std::string::npos) << Said();
    EXPECT_EQ(log_.find("failed its digest check"), std::string::npos) << "a block check saw it; " << Said();
    EXPECT_EQ(log_.find("Extracting file: "), std::string::npos) << Said();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    EXPECT_EQ(WaitForExit(30), 1) << Said();
    StopPlatform();

    // Nothing of the package is in place, and no agent was started.
    EXPECT_TRUE(FilesBelow(dir_.At("Halcyra/Agent")).empty())
        << ::testing::PrintToString(FilesBelow(dir_.At("Halcyra/Agent")));
    EXPECT_TRUE(Standins::ReadRuns(env_["AGENT_RUNS"]).empty());
    // Fetched again after the first failure, from its start each time.
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    EXPECT_GE(ranges.asked.begin()->second, 2) << "the damaged package was not fetched again";
}

}  // namespace
