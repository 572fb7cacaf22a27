#include "platform/url_opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/settings.h"

extern char** environ;

namespace Platform {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    size_t rest = 0;
    if (StartsWithNoCase(url, "http://")) {
        rest = 7;
    } else if (StartsWithNoCase(url, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    if (url.size() == rest || url[rest] == '/') return false;  // no host
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool StartUrlOpener(const std::string& url, pid_t* pid, std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    if (!IsOpenableUrl(url)) return fail("only http and https links are opened");
    const std::string opener = GetSetting("UrlOpener");
    if (opener.empty()) return fail("no URL opener is set");

    // The child starts with no blocked signals and default handlers, whatever
    // this process has blocked for its own threads.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return fail("cannot prepare the URL opener");
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = opener;
    std::string link = url;
    char* argv[] = {program.data(), link.data(), nullptr};
    pid_t child = -1;
    const int rc = posix_spawnp(&child, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("cannot start " + opener + ": " + std::strerror(rc));
    *pid = child;
    return true;
}

bool OpenUrl(const std::string& url, std::string* error) {
    pid_t pid = -1;
    if (!StartUrlOpener(url, &pid, error)) return false;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace Platform
