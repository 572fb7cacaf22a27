// Process-wide settings of the streaming transport: the request time-out
// (10000 ms), the cookie sent with content requests (none), whether range
// requests run synchronously on the fetching thread (no), and the switch
// that turns every download off. Changes apply to fetches started later.
#pragma once

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace Transport {

struct TransportSettings {
    uint32_t timeoutMs;
    std::string cookieName;
    std::string cookieValue;
    bool synchronous;
};

// A copy of the present settings.
TransportSettings GetTransportSettings();
void SetTransportRequestTimeout(uint32_t milliseconds);
// A null half is left as it is.
void SetTransportCookie(const char* name, const char* value);
void SetTransportSynchronous(bool synchronous);

void SetDownloadsDisabled(bool disabled);
bool DownloadsDisabled();

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
