// The fake elevation helper, called like pkexec: "<helper> <program> <args...>".
// Installed set-user-ID root, it elevates as pkexec does; otherwise it runs
// the program as the caller.
// It appends a run record and then, as "<executable>.conf" says with
// "mode=": grant runs the program in its place (without extra rights) as a
// granted pkexec does for a program whose polkit action allows a graphical
// one: with the environment cut to pkexec's fixed set and the display
// (SHELL, HOME, USER, LOGNAME and PATH are the target user's, PKEXEC_UID
// the caller's uid), in the target user's home folder when it has one, and
// with no descriptor but the standard streams; grant-passing-descriptors
// does the same but passes every descriptor it holds on, as a helper that
// breaks the contract would; refuse exits 126, pkexec's code for a
// dismissed authentication; fail exits 127, its code for a refused one or
// any other failure; stall never answers, as a prompt nobody attends (it
// gives up after a minute so that a forgotten one cannot linger);
// ask-on-terminal is pkexec where no authentication agent answers: with a
// controlling terminal it asks for a password there ("Password: ") and
// waits, as pkexec's own text agent does, for an answer that nobody gives
// (a minute, then 127); without one it fails at once with 127.
#include "tools/standins/record.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// What pkexec keeps of the caller's environment, the display included, as
// for a program whose action sets org.freedesktop.policykit.exec.allow_gui.
constexpr const char* kKept[] = {"SHELL",       "LANG",     "LINGUAS",    "LANGUAGE", "LC_COLLATE",
                                 "LC_CTYPE",    "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
                                 "LC_ALL",      "TERM",     "COLORTERM",  "DISPLAY",  "XAUTHORITY"};

void SetPkexecEnvironment(uid_t caller) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : kKept) {
        if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
    }
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    const passwd* user = getpwuid(geteuid());
    const std::string home = user != nullptr ? user->pw_dir : "/";
    const std::string name = user != nullptr ? user->pw_name : std::to_string(geteuid());
    if (std::getenv("SHELL") == nullptr) setenv("SHELL", user != nullptr ? user->pw_shell : "/bin/sh", 1);
    setenv("HOME", home.c_str(), 1);
    setenv("USER", name.c_str(), 1);
    setenv("LOGNAME", name.c_str(), 1);
    setenv("PATH", ("/usr/sbin:/usr/bin:/sbin:/bin:" + home + "/bin").c_str(), 1);
    setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
    if (chdir(home.c_str()) != 0) {
        // pkexec fails without the home folder; the stand-in, which changes
        // no user, may meet one that does not exist (nobody's) and stays.
    }
}

// Every descriptor but the standard streams closes at the exec.
void CloseOnExec() {
    std::vector<int> open;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) open.push_back(fd);
    }
    for (int fd : open) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Installed set-user-ID root (as pkexec is), the helper runs the program
// with every id root's, as a granted pkexec does; otherwise it changes no
// user.
bool TakeTargetIds() {
    const uid_t target = geteuid();
    if (target == getuid()) return true;
    const passwd* user = getpwuid(target);
    const gid_t group = user != nullptr ? user->pw_gid : 0;
    return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
           setresuid(target, target, target) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Standins::RecordedRun run = Standins::CurrentRun("elevate", argc, argv);
    std::string record, mode = "fail";
    for (const auto& [key, value] : Standins::ReadConfig(run.executable + ".conf")) {
        if (key == "record") record = value;
        else if (key == "mode") mode = value;
    }
    if (!record.empty()) Standins::AppendRun(record, run);
    if (mode == "refuse") return 126;
    if (mode == "stall") {
        sleep(60);
        return 127;
    }
    if (mode == "ask-on-terminal") {
        const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0) return 127;
        constexpr char kPrompt[] = "Password: ";
        if (write(terminal, kPrompt, sizeof kPrompt - 1) < 0) return 127;
        pollfd answer{terminal, POLLIN, 0};
        poll(&answer, 1, 60000);
        return 127;
    }
    const bool passDescriptors = mode == "grant-passing-descriptors";
    if ((mode != "grant" && !passDescriptors) || argc < 2) return 127;
    const uid_t caller = getuid();
    if (!TakeTargetIds()) return 127;
    SetPkexecEnvironment(caller);
    if (!passDescriptors) CloseOnExec();
    execvp(argv[1], argv + 1);
    return 127;
}
