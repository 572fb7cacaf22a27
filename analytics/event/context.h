// The run-wide facts that every report attaches to its sinks. The pixel sink
// reads the session, seed, locale, region and screen size; the intake sink
// only the session.
#pragma once

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

// The session number that means "not set": 2^32 - 1, not 2^64 - 1.
constexpr uint64_t kUnsetSessionId = 4294967295ull;

struct Context {
    bool igr_mode = false;       // internet-cafe mode, given at start
    int32_t screen_width = 0;    // nothing sets the screen size
    int32_t screen_height = 0;
    uint64_t session_id = kUnsetSessionId;
    uint64_t hcy_account_id = 0; // nothing sets it, no sink sends it
    uint64_t rngseed = 0;        // seed of the pixel's random numbers
    std::string version;         // program version text
    std::string locale;          // four-letter code such as "enUS"
    std::string region;          // derived from the locale, such as "US"
};

}  // namespace analytics
}  // namespace hcq
