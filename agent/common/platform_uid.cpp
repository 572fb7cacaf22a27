/*
 * Exact, case-sensitive comparisons against one shared string, which is built on first use and
 * returned by reference.
 */
#include "agent/common/platform_uid.h"

namespace Agent {

const std::string& GetPlatformUid() {
    static const std::string uid = "halcyra";
    return uid;
}

bool IsPlatformUid(const std::string& uid) { return uid == GetPlatformUid(); }

bool IsPlatformOrClientUid(const std::string& uid) { return IsPlatformUid(uid) || uid == "client"; }

}  // namespace Agent
