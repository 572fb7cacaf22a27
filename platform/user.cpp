#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace Platform {

namespace {

std::optional<uid_t> ParseUid(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto uid = static_cast<uid_t>(value);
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

}  // namespace Platform
