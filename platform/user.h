// Who runs the program: administrator rights, and the user a run stands
// for. A copy started through pkexec or sudo runs as root but acts for the
// user who started it, so its user id is that user's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// True when the process has administrator rights (effective uid 0).
bool IsAdministrator();

// The user this run acts for: the invoking user of an elevated copy, else
// the real user id.
uid_t UserId();

// UserId() in decimal, as the agent reports its user.
std::string UserIdText();

// The login name of UserId(); empty when unknown.
std::string UserName();

// The rule behind UserId: only when `effectiveUid` is 0, PKEXEC_UID, then
// SUDO_UID (plain decimal uids, read through `getEnv`) name the invoking
// user; otherwise, or when neither is valid, `realUid`.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
uid_t InvokingUserId(uid_t effectiveUid, uid_t realUid, const EnvironmentLookup& getEnv);

// Everything a process takes on to be that user: uid, primary group,
// every group the user is in, and the account's name, home and shell.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
    std::string shell;  // empty when the account names none
};

// The identity of `uid` from the user database; false (with the reason)
// for a uid it does not know.
bool LookUpUserIdentity(uid_t uid, UserIdentity* identity, std::string* reason);

}  // namespace Platform
