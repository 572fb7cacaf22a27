// The local time zone's offset from UTC, as the C library's time-zone
// database gives it for one moment (daylight saving included).
#pragma once

#include <cstdint>

namespace Platform {

// Local time minus UTC, in seconds, at the given seconds since 1970.
int64_t LocalUtcOffsetSeconds(int64_t secondsSince1970);

}  // namespace Platform
