// The fixture of the program's road tests: the real program bundle under
// Xvfb against the local platform (tools/standins/platform_main.cpp, a
// child process stopped with SIGTERM to get its logs), its runs started as
// root or as a second user, their logs and the stand-ins' logs read back.
// Shared by the road tests of one run and those of runs in a row on one
// platform tree.
#pragma once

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

namespace RoadTesting {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// NAME='value' lines as standin_platform writes them ('\'' inside a value).
inline std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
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

inline std::string ReadIfThere(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error) ? Testing::TempDir::Read(path) : std::string();
}

// A GET of a content server's log: "GET <target>[ Range: bytes=a-b]".
struct ContentGet {
    std::string target;
    bool ranged = false;
    uint64_t first = 0, last = 0;
};

inline std::vector<ContentGet> ReadContentLog(const std::string& path) {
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

inline std::vector<AgentCall> ReadAgentLog(const std::string& path) {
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

inline std::string InstallBodies(const std::vector<AgentCall>& calls) {
    std::string out;
    for (const AgentCall& call : calls) {
        if (call.path.rfind("/install", 0) == 0 && call.method == "POST") out += call.Line() + " " + call.body + "\n";
    }
    return out;
}

inline bool BodySays(const AgentCall& call, const std::string& member, const std::string& json) {
    std::string body = call.body;
    body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; }),
               body.end());
    return body.find("\"" + member + "\":" + json) != std::string::npos;
}

// Processes whose executable lies below `folder`, by pid.
inline std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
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
inline std::string FileHeldBy(pid_t pid, const std::string& folder, const std::string& prefix) {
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
inline bool SignalHandled(pid_t pid, int signal) {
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

inline RangeCount CountRanges(const std::vector<ContentGet>& gets) {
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

inline constexpr const char* kErrorPosted = "Posting exception to controller";

// The settings of a program bundle that do not depend on the platform's ports.
inline std::map<std::string, std::string> FolderSettings(Testing::TempDir& dir) {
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
inline std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) files.insert(it->path().lexically_relative(folder).string());
    }
    return files;
}

inline bool SameBytes(const std::string& a, const std::string& b) {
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
                         // An elevated copy takes no --patchurl.
                         {"PatchServicePort", env_["PATCH_PORT"]},
                         {"PackageVerificationKey", env_["PACKAGE_VERIFICATION_KEY"]}});
        for (const auto& [key, value] : settingOverrides_) settings[key] = value;
        bundleSettings_ = settings;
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

    // An ordinary user's road through the real pkexec (in the test's own
    // mount namespace): the private bus, the test's folder root's and
    // closed to others (the installed setup's chain runs through it, as
    // the polkit action needs), the shared folder open to all, and pkexec
    // as the elevation helper of the program the platform's start makes.
    void PrepareRoadThroughPkexec(Testing::PrivatePolkit& polkit) {
        std::string problem;
        ASSERT_TRUE(polkit.StartBus(dir_, &problem)) << problem;
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir_.MakeDirectory("Shared").c_str(), 01777), 0);
        settingOverrides_ = {{"ElevationHelper", "pkexec"}};
        defaultFolders_ = true;
        setupDir_ = dir_.At("Shared/Halcyra/Setup");
    }

    // The agent and the client run as the user of an ordinary user's road:
    // they start the platform's client and write its records there.
    void OpenThePlatformToTheUser() {
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir_.At("platform"), error), end; !error && it != end;
             it.increment(error)) {
            fs::permissions(it->path(), fs::perms::all, fs::perm_options::add, error);
        }
        fs::permissions(dir_.At("platform"), fs::perms::all, fs::perm_options::add, error);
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

    // The program's logs, in the product's folder below the setup folder
    // (and in the other folders a test names, where a run that cannot
    // write there logs instead).
    std::set<std::string> LogFiles() {
        std::set<std::string> files;
        std::vector<std::string> folders = logFolders_;
        folders.insert(folders.begin(), setupDir_);
        for (const std::string& folder : folders) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name.rfind("halcyra-setup", 0) == 0) files.insert(it->path().string());
            }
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
    // Further folders whose logs are the runs' too.
    std::vector<std::string> logFolders_;
    // Settings that replace the road's own.
    std::map<std::string, std::string> settingOverrides_;
    // The settings bundle_ was given.
    std::map<std::string, std::string> bundleSettings_;
    // No folder options: the platform folder is the shared folder's.
    bool defaultFolders_ = false;
    // setpriv's arguments that start the program as another user; empty: as root.
    std::vector<std::string> asUser_;
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
};

}  // namespace RoadTesting
