/*
 * Asks localtime_r for the local time and returns its tm_gmtoff, or 0 when the conversion fails.
 */
#include "platform/local_time.h"

#include <time.h>

namespace Platform {

int64_t LocalUtcOffsetSeconds(int64_t secondsSince1970) {
    const time_t t = static_cast<time_t>(secondsSince1970);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace Platform
