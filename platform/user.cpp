/*
 * Works out which user a run stands for and reads that user's account. The effective uid decides
 * whether the environment is consulted at all, since without that test anyone could name another
 * user through a variable. The uid found feeds the decimal text and the login name, while the full
 * identity lookup takes the uid its caller passes.
 */
#include "platform/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace Platform {

namespace {

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit value. Signs, spaces and
// trailing text such as "1000x" give no uid.
std::optional<uid_t> ParseUid(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto uid = static_cast<uid_t>(value);
    // The comparison catches values too wide for uid_t: 4294967296 would be cut to 0, which is
    // root. The uid -1 is refused because calls such as setreuid read it as "leave unchanged".
    if (uid != value || uid == static_cast<uid_t>(-1)) return std::nullopt;
    return uid;
}

}  // namespace

bool IsAdministrator() { return geteuid() == 0; }

uid_t InvokingUserId(uid_t effectiveUid, uid_t realUid, const EnvironmentLookup& getEnv) {
    if (effectiveUid != 0) return realUid;
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const std::optional<std::string> value = getEnv(name);
        if (!value) continue;
        // A value that does not parse is passed over, so a malformed PKEXEC_UID still lets
        // SUDO_UID decide.
        if (const std::optional<uid_t> uid = ParseUid(*value)) return *uid;
    }
    return realUid;
}

uid_t UserId() {
    return InvokingUserId(geteuid(), getuid(), [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

std::string UserIdText() { return std::to_string(UserId()); }

std::string UserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(UserId(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return std::string();
    }
    return result->pw_name != nullptr ? result->pw_name : std::string();
}

bool LookUpUserIdentity(uid_t uid, UserIdentity* identity, std::string* reason) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // An unknown uid gives a null result with error 0; a nonzero error means the lookup itself
    // failed, and its text joins the reason.
    if (error != 0 || result == nullptr) {
        if (reason != nullptr)
            *reason = "uid " + std::to_string(uid) + " is no known user" + (error != 0 ? std::string(": ") + std::strerror(error) : "");
        return false;
    }
    identity->uid = uid;
    identity->gid = entry.pw_gid;
    identity->name = entry.pw_name != nullptr ? entry.pw_name : "";
    identity->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    identity->shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    int count = 32;
    // Begins with room for 32 groups and retries with a larger array, until the list fits or more
    // than 65536 would be needed.
    for (;;) {
        identity->groups.assign(static_cast<size_t>(count), 0);
        const int wanted = count;
        if (getgrouplist(identity->name.c_str(), identity->gid, identity->groups.data(), &count) >= 0) {
            // Cuts off the unused slots, whose zeros would otherwise read as membership of group
            // 0.
            identity->groups.resize(static_cast<size_t>(count));
            return true;
        }
        // Too small: `count` now says how many there are.
        if (count <= wanted) count = wanted * 2;
        if (count > 65536) {
            if (reason != nullptr) *reason = "cannot list the groups of " + identity->name;
            return false;
        }
    }
}

}  // namespace Platform
