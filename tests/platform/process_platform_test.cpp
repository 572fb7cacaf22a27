#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_elevate.h"
#include "platform/process_list.h"
#include "platform/process_spawn.h"
#include "platform/user.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

TEST(ProcessStat, ParsesNameStateFlagsAndStartTime) {
    const std::string tail = " 1 2 3 4 5 %s 7 8 9 10 11 12 13 14 15 16 17 18 777 19 20";
    auto line = [&tail](const std::string& head, const std::string& flags) {
        std::string rest = tail;
        rest.replace(rest.find("%s"), 2, flags);
        return head + rest;
    };
    const struct {
        std::string line;
        bool ok;
        std::string name;
        char state;
        uint64_t flags;
        bool ending;
    } cases[] = {
        {line("42 (bash) S", "4194560"), true, "bash", 'S', 4194560, false},
        {line("42 (a b) (c)) R", "0"), true, "a b) (c)", 'R', 0, false},
        {line("42 () S", "0"), true, "", 'S', 0, false},
        {line("42 (sh) R", "4194564"), true, "sh", 'R', 4194564, true},  // exiting
        {line("42 (sh) Z", "4227340"), true, "sh", 'Z', 4227340, true},
        {"42 (bash) S 1 2", false, "", '?', 0, false},
        {line("42 bash S", "0"), false, "", '?', 0, false},
        {line("42 (bash) S", "x6"), false, "", '?', 0, false},
        {"42 (bash) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x7 19", false, "", '?', 0, false},
    };
    for (const auto& c : cases) {
        Platform::ProcessStat stat;
        ASSERT_EQ(Platform::ParseProcessStat(c.line, &stat), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(stat.name, c.name) << c.line;
        EXPECT_EQ(stat.state, c.state) << c.line;
        EXPECT_EQ(stat.flags, c.flags) << c.line;
        EXPECT_EQ(Platform::IsEnding(stat), c.ending) << c.line;
        EXPECT_EQ(stat.startTicks, 777u) << c.line;
    }
}

TEST(ElevationRule, OnlyOwnerWritableProgramsOfRootOrTheUserWithoutGroupWrite) {
    const uid_t user = 1000;
    const mode_t file = S_IFREG | 0755;
    const mode_t dir = S_IFDIR | 0755;
    const struct {
        const char* what;
        std::vector<Platform::PathEntry> chain;
        bool safe;
    } cases[] = {
        {"user's own", {{"/h/a/p", file, user}, {"/h/a", dir, user}, {"/", dir, 0}}, true},
        {"root's", {{"/opt/p", file, 0}, {"/", dir, 0}}, true},
        {"under /tmp", {{"/tmp/a/p", file, user}, {"/tmp/a", dir, user}, {"/tmp", S_IFDIR | 01777, 0}}, true},
        // What the administrator approves for this user: no other member of
        // a group may swap it.
        {"group writable", {{"/h/p", S_IFREG | 0775, user}, {"/", dir, 0}}, false},
        {"group writable folder", {{"/h/a/p", file, 0}, {"/h/a", S_IFDIR | 0775, 0}, {"/", dir, 0}}, false},
        {"group writable sticky folder", {{"/h/a/p", file, user}, {"/h/a", S_IFDIR | 01775, 0}, {"/", dir, 0}}, true},
        {"world writable program", {{"/h/p", S_IFREG | 0757, user}, {"/", dir, 0}}, false},
        {"world writable folder", {{"/h/a/p", file, user}, {"/h/a", S_IFDIR | 0777, user}, {"/", dir, 0}}, false},
        {"sticky file is no exception", {{"/h/p", S_IFREG | 01757, user}, {"/", dir, 0}}, false},
        {"another user's program", {{"/h/p", file, 1001}, {"/", dir, 0}}, false},
        {"another user's folder", {{"/h/a/p", file, user}, {"/h/a", dir, 1001}, {"/", dir, 0}}, false},
        {"not a file", {{"/h/a", dir, user}, {"/", dir, 0}}, false},
        {"a link on the way", {{"/h/a/p", file, user}, {"/h/a", S_IFLNK | 0777, user}, {"/", dir, 0}}, false},
        {"root's link on the way", {{"/h/a/p", file, user}, {"/h/a", S_IFLNK | 0755, 0}, {"/", dir, 0}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(Platform::IsSafeForElevation(c.chain, user, &reason), c.safe) << c.what;
        EXPECT_EQ(reason.empty(), c.safe) << c.what << ": " << reason;
    }
}

// The same rule met on disk by a real user whose files share a group with
// another user: where that member could swap the program, it is refused;
// where neither group write nor a folder without the sticky bit lets them,
// it is accepted.
TEST(ElevationRule, WhatAnotherMemberOfTheGroupCouldSwapIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files of a second user and a shared group";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const gid_t group = Testing::FreeGroupId();
    const uid_t user = Testing::kNobodyUid;
    constexpr uid_t kOtherMember = 64999;
    const struct {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t programOwner;
        mode_t programMode;
        bool accepted;
    } cases[] = {
        {"the user's group-writable program", user, 0755, user, 0775, false},
        {"root's program in a group-writable folder", 0, 0775, 0, 0755, false},
        {"the user's program in their group-writable folder", user, 0775, user, 0755, false},
        {"the user's program in a sticky group-writable folder", user, 01775, user, 0755, true},
        {"the user's program, no group write", user, 0755, user, 0755, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.MakeDirectory("f" + std::to_string(n++));
        const std::string program = dir.Write(folder + "/Setup", "#!/bin/sh\n");
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(program.c_str(), c.programOwner, group), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.programMode), 0);

        const auto checked = Testing::RunAsGroupMember(
            [&program] {
                std::string reason;
                return Platform::CheckElevationTarget(program, nullptr, &reason);
            },
            group, user);
        EXPECT_EQ(checked, c.accepted ? Testing::ChildResult::Passed : Testing::ChildResult::Failed);
        // What the rule stands for: the other member can swap what it refuses.
        const auto swapped = Testing::RunAsGroupMember(
            [&program] {
                const int fd = ::open(program.c_str(), O_WRONLY);
                if (fd >= 0) return ::close(fd) == 0;
                return ::rename(program.c_str(), (program + ".theirs").c_str()) == 0;
            },
            group, kOtherMember);
        EXPECT_EQ(swapped, c.accepted ? Testing::ChildResult::Failed : Testing::ChildResult::Passed);
    }
}

// The program to run with administrator rights is resolved as any trusted
// path is: a link on the way that another user owns decides where the path
// leads, so the path is refused, even when the link leads to a program of
// ours; our own link is followed, and the resolved program is what starts.
TEST(ElevationRule, ALinkOnTheWayCountsAsMuchAsWhatItLeadsTo) {
    Testing::TempDir dir;
    const std::string program = dir.Write("Setup", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string ours = dir.path() + "/Ours";
    const std::string theirs = dir.path() + "/Theirs";
    ASSERT_EQ(::symlink(program.c_str(), ours.c_str()), 0);
    ASSERT_EQ(::symlink(program.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);

    std::string resolved, reason;
    ASSERT_TRUE(Platform::CheckElevationTarget(ours, &resolved, &reason)) << reason;
    EXPECT_EQ(resolved, program);
    EXPECT_FALSE(Platform::CheckElevationTarget(theirs, &resolved, &reason));
    EXPECT_NE(reason.find("the link " + theirs + " belongs to another user"), std::string::npos) << reason;
}

// What the child of Spawn tells about itself on its output.
std::string SpawnAndRead(Platform::SpawnRequest request, int* error) {
    request.output = Platform::ChildOutput::Pipe;
    auto child = Platform::Spawn(request, error);
    if (!child) return "(not started)";
    std::string text;
    while (child->ReadOutput(&text, 1 << 16, 1000)) {
    }
    child->WaitForExit(10000);
    return text;
}

// The child's own signal state, as /proc/self/status shows it: nothing
// blocked and nothing ignored, for a start that keeps our ids as for one
// as the user, and for what a crash handler starts.
TEST(Spawn, ChildStartsWithNoBlockedOrIgnoredSignals) {
    Testing::TempDir dir;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &previous);

    const std::string spawned = dir.At("spawned"), prepared = dir.At("prepared");
    const std::string command = "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1\"";
    Platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", command, "sh", spawned};
    int error = 0;
    auto child = Platform::Spawn(request, &error);
    Platform::PreparedLaunch launch;
    ASSERT_TRUE(launch.Prepare(true));
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                    const_cast<char*>("sh"), const_cast<char*>(prepared.c_str()), nullptr};
    const pid_t pid = launch.Start("/bin/sh", argv);
    sigaction(SIGUSR1, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->WaitForExit(10000));
    EXPECT_EQ(child->ExitStatus(), 0);
    ASSERT_GT(pid, 0);
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);

    for (const std::string& out : {spawned, prepared})
        EXPECT_EQ(Testing::TempDir::Read(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << out;
}

// Input from /dev/null, output into our pipe, the descriptor passed on as
// descriptor 3, and nothing else of ours.
TEST(Spawn, TheStreamsAndThePassedDescriptorAreAllTheProgramGets) {
    int passed[2];
    ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 0);
    Platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "readlink /proc/self/fd/0 /proc/self/fd/3; cd /proc/self/fd && echo [0-9]*"};
    request.nullInput = true;
    request.newSession = true;
    request.passDescriptor = passed[1];
    int error = 0;
    const std::string text = SpawnAndRead(request, &error);
    const std::string pipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(passed[1])).string();
    ::close(leaked);
    ::close(passed[0]);
    ::close(passed[1]);
    EXPECT_EQ(error, 0);
    // 4 is the glob's own listing of the folder.
    EXPECT_EQ(text, "/dev/null\n" + pipe + "\n0 1 2 3 4\n");
}

// A name is searched along the PATH the program gets, as execvp searches:
// what cannot be executed there is passed over, and an empty folder is the
// working folder.
TEST(Spawn, ANameIsSearchedAsExecvpSearchesIt) {
    Testing::TempDir dir;
    dir.Write("bin/prog", "#!/bin/sh\necho bin\n", 0755);
    dir.Write("work/prog", "#!/bin/sh\necho work\n", 0755);
    dir.Write("plain/prog", "#!/bin/sh\necho plain\n", 0644);
    dir.Write("garbage/prog", "\x7f" "ELF not really", 0755);
    dir.MakeDirectory("folder/prog");
    ASSERT_EQ(::chmod(dir.At("folder/prog").c_str(), 0755), 0);
    const struct {
        std::string path;
        std::string answer;  // what the program says, or "(not started)"
        int error;
    } cases[] = {
        {dir.At("bin"), "bin\n", 0},
        {dir.At("folder") + ":" + dir.At("bin"), "bin\n", 0},
        {dir.At("plain") + ":" + dir.At("bin"), "bin\n", 0},
        {dir.At("none") + ":" + dir.At("bin"), "bin\n", 0},
        {":" + dir.At("bin"), "work\n", 0},
        {dir.At("plain") + ":" + dir.At("none"), "(not started)", EACCES},
        {dir.At("none"), "(not started)", ENOENT},
        {dir.At("garbage") + ":" + dir.At("bin"), "(not started)", ENOEXEC},
    };
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        Platform::SpawnRequest request;
        request.program = "prog";
        request.searchPath = true;
        request.workingDirectory = dir.At("work");
        int error = -1;
        EXPECT_EQ(SpawnAndRead(request, &error), c.answer) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// What a program started for the user gets is a fixed set, whatever the
// environment that root's rights came with holds: who the user is, the
// system's search path, and the display, terminal and locale of ours.
TEST(Spawn, AProgramStartedForTheUserGetsAFixedEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start programs as another user";
    Platform::UserIdentity nobody;
    ASSERT_TRUE(Platform::LookUpUserIdentity(Testing::kNobodyUid, &nobody, nullptr));
    const struct {
        const char* name;
        const char* value;
    } given[] = {
        {"HCY_ROOTS_OWN", "not for the user"}, {"LD_PRELOAD", "/nonexistent/lib.so"}, {"HOME", "/root"},
        {"PATH", "/root/bin:/usr/bin:/bin"},   {"SHELL", "/root/shell"},              {"DISPLAY", ":77"},
        {"XAUTHORITY", "/tmp/x.auth"},         {"TERM", "dumb"},                      {"LANG", "de_DE.UTF-8"},
        {"LANGUAGE", "de:en"},                 {"LC_TIME", "C"},                      {"SUDO_COMMAND", "/bin/x"},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& g : given) {
        const char* value = std::getenv(g.name);
        saved.emplace_back(g.name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::setenv(g.name, g.value, 1);
    }
    std::vector<std::string> expected = {
        "HOME=" + nobody.home,
        "USER=nobody",
        "LOGNAME=nobody",
        // nobody's shell is no login shell; the one given is a listed one
        "SHELL=/bin/sh",
        std::string("PATH=") + Platform::kUserSearchPath,
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name == "DISPLAY" || name == "XAUTHORITY" || name == "TERM" || name == "LANG" || name == "LANGUAGE" ||
            name.rfind("LC_", 0) == 0)
            expected.push_back(text);
    }
    std::sort(expected.begin(), expected.end());

    std::string text;
    {
        Testing::ActingForUser acting(Testing::kNobodyUid);
        Platform::SpawnRequest request;
        request.program = "env";
        request.searchPath = true;
        int error = 0;
        text = SpawnAndRead(request, &error);
        EXPECT_EQ(error, 0);
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::vector<std::string> arrived;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) arrived.push_back(line);
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, expected);
}

// Without close_range, the child closes what is open, as /proc lists it,
// never each number up to the descriptor limit: one left open near a
// raised limit is closed, and closing any number above those open but
// that one kills the child (a filter of the test's child, which also
// answers close_range with ENOSYS). The crash handler's start is the same.
TEST(PreparedLaunch, WithoutCloseRangeOnlyOpenDescriptorsAreClosed) {
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
        rlimit raised{1u << 20, std::max<rlim_t>(limit.rlim_max, 1u << 20)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {limit.rlim_max, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(11);
        }
        const int high = static_cast<int>(std::min<rlim_t>(raised.rlim_cur, 1u << 30) - 1);
        const int kept = ::open("/dev/null", O_RDONLY);  // not close-on-exec
        if (kept < 0 || ::dup2(kept, high) != high) ::_exit(12);
        Platform::PreparedLaunch launch;
        if (!launch.Prepare(true)) ::_exit(13);
        int highestLow = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            if (fd != high) highestLow = std::max(highestLow, fd);
        }
        const uint32_t above = static_cast<uint32_t>(highestLow) + 16;  // room for the start's own
        if (static_cast<uint32_t>(high) <= above) ::_exit(14);
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, above, 0, 2),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(high), 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            ::_exit(15);
        const std::string check = "test ! -e /proc/self/fd/" + std::to_string(high) + " && test ! -e /proc/self/fd/" +
                                  std::to_string(kept);
        char* command[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(check.c_str()),
                           nullptr};
        const pid_t pid = launch.Start("/bin/sh", command);
        if (pid <= 0) ::_exit(16);
        int status = -1;
        if (::waitpid(pid, &status, 0) != pid) ::_exit(17);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ::_exit(2);
        if (!WIFEXITED(status)) ::_exit(18);
        ::_exit(WEXITSTATUS(status));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: a descriptor of ours reached the program; 2: a number that was not open was closed; 10 and up: the "
           "set-up failed";
}

TEST(Spawn, ArgumentsReachTheProgramUntouchedAndFailuresAreReported) {
    Testing::TempDir dir;
    const std::string out = dir.path() + "/args";
    Platform::SpawnRequest request;
    request.program = "/bin/sh";
    const std::string tricky = "a b;$(id) `id` 'q' \"d\"\n*";
    request.arguments = {"-c", "printf '%s|' \"$@\" > \"$0\"", out, tricky, ""};
    request.workingDirectory = dir.path();
    auto child = Platform::Spawn(request, nullptr);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForExit(10000));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), tricky + "||");

    const struct {
        std::string program;
        std::string folder;
    } failing[] = {{dir.path() + "/missing", ""}, {dir.path(), ""}, {"/bin/sh", dir.path() + "/gone"}};
    for (const auto& f : failing) {
        Platform::SpawnRequest bad;
        bad.program = f.program;
        bad.workingDirectory = f.folder;
        int error = 0;
        EXPECT_FALSE(Platform::Spawn(bad, &error)) << f.program;
        EXPECT_NE(error, 0);
    }
}

// A copy with root's rights that acts for another user (as pkexec leaves
// it) starts programs as that user: all of its ids, its groups and its
// account's environment, with the same clean signal state and descriptors
// as any child. Only a caller that asks keeps root's rights.
TEST(Spawn, AnElevatedCopyStartsProgramsAsTheUserItActsFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start programs as another user";
    Platform::UserIdentity nobody;
    std::string reason;
    ASSERT_TRUE(Platform::LookUpUserIdentity(Testing::kNobodyUid, &nobody, &reason)) << reason;
    std::vector<gid_t> groups = nobody.groups;
    std::sort(groups.begin(), groups.end());
    std::string groupText;
    for (gid_t g : groups) groupText += std::to_string(g) + " ";

    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string rootsOnly = dir.Write("roots-only", "#!/bin/sh\necho ran\n");
    ASSERT_EQ(::chmod(rootsOnly.c_str(), 0700), 0);
    Platform::SpawnRequest request;
    request.program = "sh";
    request.searchPath = true;
    request.workingDirectory = "/";
    request.arguments = {"-c",
                         "grep -E '^(Uid|Gid|SigBlk|SigIgn):' /proc/self/status | tr '\\t' ' '; "
                         "echo \"groups $(id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' ')\"; "
                         "echo \"$HOME $USER $LOGNAME $(pwd)\"; ls /proc/self/fd | wc -l"};
    const std::string ids = " " + std::to_string(Testing::kNobodyUid);
    int error = 0;
    {
        Testing::ActingForUser acting(Testing::kNobodyUid);
        const std::string gid = " " + std::to_string(nobody.gid);
        EXPECT_EQ(SpawnAndRead(request, &error),
                  "Uid:" + ids + ids + ids + ids + "\nGid:" + gid + gid + gid + gid +
                      "\nSigBlk: 0000000000000000\nSigIgn: 0000000000000000\ngroups " + groupText + "\n" +
                      nobody.home + " nobody nobody /\n4\n");  // 0, 1, 2 and the listing's own
        EXPECT_EQ(error, 0);

        // What the user may not run is not run, and the failure is told.
        Platform::SpawnRequest denied;
        denied.program = rootsOnly;
        EXPECT_EQ(SpawnAndRead(denied, &error), "(not started)");
        EXPECT_EQ(error, EACCES);

        Platform::SpawnRequest kept = request;
        kept.keepAdministratorRights = true;
        EXPECT_EQ(SpawnAndRead(kept, &error).substr(0, 14), "Uid: 0 0 0 0\nG");
        EXPECT_EQ(SpawnAndRead(denied, &error), "(not started)");
        denied.keepAdministratorRights = true;
        EXPECT_EQ(SpawnAndRead(denied, &error), "ran\n");
    }
    // A run as root that acts for root keeps its rights.
    EXPECT_EQ(SpawnAndRead(request, &error).substr(0, 14), "Uid: 0 0 0 0\nG");
}

// A program started for the user keeps our working folder only where the
// user may search it: under pkexec ours is root's home, and the agent and
// the client would run in a folder they cannot use. It then starts in the
// user's home, or in "/" (nobody's home does not exist). A folder the
// request names is used as it stands, and a start that keeps our ids
// keeps our folder. The crash handler's start is the same.
TEST(Spawn, AProgramStartedForTheUserStartsInAFolderTheyMayUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start programs as another user";
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string closed = dir.MakeDirectory("roots-home");
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    const std::string open = dir.MakeDirectory("searchable");
    ASSERT_EQ(::chmod(open.c_str(), 0711), 0);
    struct BackHome {
        std::string folder = std::filesystem::current_path().string();
        ~BackHome() { EXPECT_EQ(::chdir(folder.c_str()), 0); }
    } backHome;
    const struct {
        std::string from, asked, expected;
        bool keep;
    } cases[] = {
        {closed, "", "/", false},
        {open, "", open, false},
        {closed, open, open, false},
        {closed, "", closed, true},
    };
    const std::string out = dir.At("pwd");
    const std::string command = "pwd > '" + out + "'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " asked " + c.asked + (c.keep ? " keeping our ids" : ""));
        ASSERT_EQ(::chdir(c.from.c_str()), 0);
        std::string spawned, prepared;
        {
            Testing::ActingForUser acting(Testing::kNobodyUid);
            Platform::SpawnRequest request;
            request.program = "/bin/sh";
            request.arguments = {"-c", "pwd"};
            request.workingDirectory = c.asked;
            request.keepAdministratorRights = c.keep;
            int error = 0;
            spawned = SpawnAndRead(request, &error);
            EXPECT_EQ(error, 0);
            if (c.asked.empty()) {
                std::filesystem::remove(out);
                ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
                Platform::PreparedLaunch launch;
                ASSERT_TRUE(launch.Prepare(c.keep));
                char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                const_cast<char*>(command.c_str()), nullptr};
                const pid_t pid = launch.Start("/bin/sh", argv);
                int status = 0;
                EXPECT_TRUE(pid > 0 && ::waitpid(pid, &status, 0) == pid);
                prepared = Testing::TempDir::Read(out);
                ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
            }
        }
        EXPECT_EQ(spawned, c.expected + "\n");
        if (c.asked.empty()) {
            EXPECT_EQ(prepared, c.expected + "\n") << "the crash handler's start";
        }
    }
}

// What a crash handler starts with what it prepared runs exactly as what
// Spawn starts for the same user: the ids, the groups and the environment
// come from the one place. Start itself only answers whether the program
// runs.
TEST(PreparedLaunch, StartsProgramsAsSpawnDoesAndAnswersWhetherTheyRun) {
    Testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string script = dir.Write("not-executable", "#!/bin/sh\n", 0644);
    auto describe = [&](const std::string& out) {
        return "grep -E '^(Uid|Gid|Groups):' /proc/self/status | tr '\\t' ' ' > '" + out + "'; env | sort >> '" +
               out + "'; echo done >> '" + out + "'";
    };
    auto runBoth = [&](const std::string& tag) {
        const std::string prepared = dir.At(tag + "-prepared"), spawned = dir.At(tag + "-spawned");
        Platform::PreparedLaunch launch;
        EXPECT_TRUE(launch.Prepare());
        const std::string command = describe(prepared);
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                        nullptr};
        const pid_t pid = launch.Start("/bin/sh", argv);
        EXPECT_GT(pid, 0);
        int status = 0;
        if (pid > 0) {
            EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        }
        Platform::SpawnRequest request;
        request.program = "/bin/sh";
        request.arguments = {"-c", describe(spawned)};
        auto child = Platform::Spawn(request, nullptr);
        EXPECT_TRUE(child && child->WaitForExit(30000));
        const std::string text = Testing::TempDir::Read(prepared);
        EXPECT_EQ(text, Testing::TempDir::Read(spawned)) << tag;
        return text;
    };
    const std::string own = runBoth("own");
    EXPECT_NE(own.find("\ndone\n"), std::string::npos) << own;
    if (::geteuid() == 0) {
        Platform::UserIdentity nobody;
        ASSERT_TRUE(Platform::LookUpUserIdentity(Testing::kNobodyUid, &nobody, nullptr));
        Testing::ActingForUser acting(Testing::kNobodyUid);
        const std::string theirs = runBoth("nobody");
        const std::string n = std::to_string(Testing::kNobodyUid);
        EXPECT_EQ(theirs.rfind("Uid: " + n + " " + n + " " + n + " " + n + "\n", 0), 0u) << theirs;
        for (const std::string& entry : {"HOME=" + nobody.home, std::string("USER=nobody"), std::string("LOGNAME=nobody")})
            EXPECT_NE(theirs.find("\n" + entry + "\n"), std::string::npos) << entry;
    }

    Platform::PreparedLaunch unprepared;
    char* trueArgs[] = {const_cast<char*>("/bin/true"), nullptr};
    EXPECT_EQ(unprepared.Start("/bin/true", trueArgs), -1);
    Platform::PreparedLaunch launch;
    ASSERT_TRUE(launch.Prepare());
    const pid_t ran = launch.Start("/bin/true", trueArgs);
    ASSERT_GT(ran, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(ran, &status, 0), ran);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char* missingArgs[] = {const_cast<char*>("missing"), nullptr};
    EXPECT_EQ(launch.Start(dir.At("missing").c_str(), missingArgs), -1);
    EXPECT_EQ(launch.Start(script.c_str(), missingArgs), -1);
    EXPECT_EQ(launch.Start("", missingArgs), -1);
}

int g_markedBy = -1;
pid_t g_testPid = 0;

// Marks that a copy of this process ran our handler.
void MarkWhenRunByAnotherProcess(int) {
    if (static_cast<pid_t>(::syscall(SYS_getpid)) != g_testPid) {
        const char mark = 'c';
        ssize_t ignored = ::write(g_markedBy, &mark, 1);
        (void)ignored;
    }
}

// A signal that reaches the child the moment it exists (here sent by a
// tracer while the child is held at its start) must meet the default
// handlers, never one of ours: the crash handler's and the shutdown
// handlers would act for this process from inside the copy.
TEST(PreparedLaunch, NoHandlerOfOursRunsInTheChild) {
    int marks[2];
    ASSERT_EQ(::pipe2(marks, O_CLOEXEC | O_NONBLOCK), 0);
    g_markedBy = marks[1];
    g_testPid = ::getpid();
    struct sigaction mark {}, previous {};
    mark.sa_handler = &MarkWhenRunByAnotherProcess;
    ASSERT_EQ(::sigaction(SIGURG, &mark, &previous), 0);

    // The tracer holds the child at its creation, sends it the signal and
    // lets it run on until its exec.
    const pid_t starter = static_cast<pid_t>(::syscall(SYS_gettid));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        ::close(ready[0]);
        if (::ptrace(PTRACE_SEIZE, starter, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC) != 0) ::_exit(2);
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        // Any other stop goes on, with the signal it stopped for.
        auto passOn = [](pid_t who, int status) {
            const int signal = WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, who, 0, signal == SIGTRAP || status >> 16 != 0 ? 0 : signal);
        };
        int status = 0;
        for (;;) {
            if (::waitpid(starter, &status, __WALL) != starter || !WIFSTOPPED(status)) ::_exit(4);
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) break;
            passOn(starter, status);
        }
        unsigned long child = 0;
        if (::ptrace(PTRACE_GETEVENTMSG, starter, 0, &child) != 0) ::_exit(5);
        const pid_t copy = static_cast<pid_t>(child);
        if (::waitpid(copy, &status, __WALL) != copy) ::_exit(6);  // held at its start
        ::kill(copy, SIGURG);
        ::ptrace(PTRACE_CONT, copy, 0, 0);
        ::ptrace(PTRACE_DETACH, starter, 0, 0);
        for (;;) {
            if (::waitpid(copy, &status, __WALL) != copy || !WIFSTOPPED(status)) ::_exit(0);
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
                ::ptrace(PTRACE_DETACH, copy, 0, 0);
                ::_exit(0);
            }
            passOn(copy, status);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool traced = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!traced) {
        int status = 0;
        ::waitpid(tracer, &status, 0);
        ::sigaction(SIGURG, &previous, nullptr);
        ::close(marks[0]);
        ::close(marks[1]);
        GTEST_SKIP() << "this process cannot be traced here";
    }

    Platform::PreparedLaunch launch;
    ASSERT_TRUE(launch.Prepare(true));
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    const pid_t pid = launch.Start("/bin/true", argv);
    if (pid <= 0) ::kill(tracer, SIGKILL);  // no copy for it to wait for
    int status = -1;
    EXPECT_EQ(::waitpid(tracer, &status, 0), tracer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tracer status " << status;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::sigaction(SIGURG, &previous, nullptr);
    EXPECT_EQ(::read(marks[0], &byte, 1), -1) << "the child ran a handler of ours";
    ::close(marks[0]);
    ::close(marks[1]);
}

// Where close_range is missing (kernels before 5.9) or refused (a
// container's system-call filter), the child still passes on nothing but
// the standard streams. The filter, in a child of the test, answers ENOSYS.
TEST(PreparedLaunch, OnlyTheStandardStreamsPassWithoutCloseRange) {
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        const int kept = ::open("/dev/null", O_RDONLY);  // not close-on-exec
        if (kept < 0 || ::dup2(kept, 50) != 50) ::_exit(10);
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            ::_exit(11);
        Platform::PreparedLaunch launch;
        if (!launch.Prepare(true)) ::_exit(12);
        const std::string check = "test ! -e /proc/self/fd/50 && test ! -e /proc/self/fd/" + std::to_string(kept);
        char* command[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(check.c_str()),
                           nullptr};
        const pid_t pid = launch.Start("/bin/sh", command);
        if (pid <= 0) ::_exit(13);
        int status = -1;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) ::_exit(14);
        ::_exit(WEXITSTATUS(status));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a descriptor of ours reached the program; 10 and up: the set-up failed";
}

// A program started by a process whose standard streams are closed: the
// set-up's own pipes then get the lowest numbers, 0 to 2, where the
// child's /dev/null or output would replace them. A failed start must
// still read as failed, and the program must get the streams asked for
// (input from /dev/null, output into our pipe), with a closed stream of
// ours left closed. The starting side runs in a forked child that closes
// its streams and reports what it saw through a pipe of its own.
TEST(Spawn, AStartFromAProcessWithClosedStreamsReportsAndWiresLikeAnyOther) {
    Testing::TempDir dir;
    const std::string missing = dir.At("missing");
    const std::string record = dir.At("streams");
    // The program notes its input, the kind of its output and whether it
    // has an error stream, then writes to its output.
    const std::string probe =
        "exec 3>\"$1\"; readlink /proc/$$/fd/0 >&3; readlink /proc/$$/fd/1 | cut -d: -f1 >&3; "
        "if [ -e /proc/$$/fd/2 ]; then echo stderr open >&3; else echo stderr closed >&3; fi; echo out";
    const struct {
        const char* what;
        std::vector<int> closed;
    } parents[] = {
        {"closed input", {0}},
        {"closed output", {1}},
        {"closed error stream", {2}},
        {"closed input and output", {0, 1}},
        {"all three closed", {0, 1, 2}},
    };
    const struct {
        const char* what;
        bool exists;
        Platform::ChildOutput output;
    } programs[] = {
        {"missing program", false, Platform::ChildOutput::Null},
        {"program writing into our pipe", true, Platform::ChildOutput::Pipe},
        {"program writing to /dev/null", true, Platform::ChildOutput::Null},
    };
    for (const auto& parent : parents) {
        for (const auto& program : programs) {
            SCOPED_TRACE(std::string(parent.what) + ", " + program.what);
            int result[2];
            ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
            const pid_t tester = ::fork();
            ASSERT_GE(tester, 0);
            if (tester == 0) {
                ::close(result[0]);
                for (const int fd : parent.closed) ::close(fd);
                ::unlink(record.c_str());
                Platform::SpawnRequest request;
                request.nullInput = true;
                request.program = program.exists ? "/bin/sh" : missing;
                request.arguments = {"-c", probe, "sh", record};
                request.output = program.output;
                int error = 0;
                auto child = Platform::Spawn(request, &error);
                std::string text;
                if (!child) {
                    text = "not started: " + std::string(std::strerror(error));
                } else if (!program.exists) {
                    text = "started";
                } else {
                    while (child->ReadOutput(&text, 1 << 16, 1000)) {
                    }
                    child->WaitForExit(10000);
                    text += Testing::TempDir::Read(record);
                }
                const bool sent = ::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
                ::_exit(sent ? 0 : 1);
            }
            ::close(result[1]);
            std::string seen;
            char buffer[256];
            for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) != 0;) {
                if (n > 0) seen.append(buffer, static_cast<size_t>(n));
                else if (errno != EINTR) break;
            }
            ::close(result[0]);
            int status = -1;
            ASSERT_EQ(::waitpid(tester, &status, 0), tester);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            const bool errorClosed = std::find(parent.closed.begin(), parent.closed.end(), 2) != parent.closed.end();
            const bool piped = program.output == Platform::ChildOutput::Pipe;
            const std::string streams = std::string(piped ? "out\n/dev/null\npipe\n" : "/dev/null\n/dev/null\n") +
                                        "stderr " + (errorClosed ? "closed" : "open") + "\n";
            EXPECT_EQ(seen, program.exists ? streams : "not started: " + std::string(std::strerror(ENOENT)));
        }
    }
}

TEST(Spawn, PipedOutputIsDrainedToItsEndAndExitSignalsAreReported) {
    Platform::SpawnRequest request;
    request.program = "sh";
    request.searchPath = true;
    request.arguments = {"-c", "head -c 200000 /dev/zero; kill -9 $$"};
    request.output = Platform::ChildOutput::Pipe;
    auto child = Platform::Spawn(request, nullptr);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->HasOutput());
    for (int i = 0; i < 100000 && child->DrainOutput(100);) ++i;
    EXPECT_FALSE(child->HasOutput());
    ASSERT_TRUE(child->WaitForExit(10000));
    EXPECT_EQ(child->ExitStatus(), 128 + SIGKILL);
}

TEST(WatchProcess, SeesTheEndOfAProcessItDidNotStart) {
    Platform::SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"30"};
    auto child = Platform::Spawn(request, nullptr);
    ASSERT_TRUE(child);
    auto watch = Platform::WatchProcess(child->Pid());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->WaitForExit(0));
    kill(child->Pid(), SIGKILL);
    ASSERT_TRUE(child->WaitForExit(10000));
    EXPECT_TRUE(watch->WaitForExit(10000));
    EXPECT_EQ(watch->ExitStatus(), -1);
    EXPECT_FALSE(Platform::WatchProcess(-5));
}

// Signals reach our child only while its id is still its own: once it has
// been collected the id may belong to a later process.
TEST(Spawn, SignalReachesOnlyAChildNotYetCollected) {
    Platform::SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"30"};
    auto child = Platform::Spawn(request, nullptr);
    ASSERT_TRUE(child);
    auto watch = Platform::WatchProcess(child->Pid());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->Signal(SIGTERM));  // not ours to signal
    EXPECT_FALSE(child->WaitForExit(0));
    EXPECT_TRUE(child->Signal(SIGTERM));
    ASSERT_TRUE(child->WaitForExit(10000));
    EXPECT_EQ(child->ExitStatus(), 128 + SIGTERM);
    EXPECT_FALSE(child->Signal(SIGKILL));
}

}  // namespace
