// The deployment settings of the web-analytics pixel: the account the hits
// are recorded for, the site domain (a host-name suffix), the page prefix,
// the pixel host (name, optionally ":port") and the domain-hash number of
// the cookie parameter. With no account or no host the pixel is not used.
#pragma once

#include <string>

namespace hcq {
namespace analytics {

struct PixelSettings {
    std::string account;
    std::string siteDomain;
    std::string pagePrefix = "/APP/bootstrapper";
    std::string host;
    std::string domainHash;

    bool Configured() const { return !account.empty() && !host.empty(); }
};

// The settings "AnalyticsAccount", "AnalyticsSiteDomain", "AnalyticsHost"
// and "AnalyticsDomainHash", with the page prefix "/APP/bootstrapper".
PixelSettings ReadPixelSettings();

}  // namespace analytics
}  // namespace hcq
