// The product uids that the agent client treats specially: the platform
// app's own entry ("halcyra") and the client ("client") are kept out of
// game notifications. Comparisons are exact and case-sensitive.
#pragma once

#include <string>

namespace Agent {

const std::string& GetPlatformUid();
bool IsPlatformUid(const std::string& uid);
bool IsPlatformOrClientUid(const std::string& uid);

}  // namespace Agent
