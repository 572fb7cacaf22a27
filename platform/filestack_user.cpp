/*
 * Finds the user behind an elevated run by trying PKEXEC_UID, then SUDO_UID, then the login name's
 * entry in the password database; the first that yields an id wins.
 */
#include "platform/filestack_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace Platform {
namespace {

int64_t UidFromVariable(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return -1;
    // strtoll reports overflow only through errno, so it must be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // The whole text must be a number: "1000x" is refused. 0xFFFFFFFF is left out because it is
    // uid_t's -1, which stands for no user.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0xFFFFFFFELL) return -1;
    return v;
}

}  // namespace

int64_t InvokingUserId() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const int64_t uid = UidFromVariable(name);
        if (uid >= 0) return uid;
    }
    if (const char* login = getlogin()) {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwnam_r(login, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_uid;
    }
    return -1;
}

}  // namespace Platform
